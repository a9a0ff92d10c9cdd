// The few platform services that start_up and the speed keys reach, for a
// tool that has no screen, no keyboard and no clock: time stands at tick 0.
#include <cstdio>
#include <cstdlib>

#include "platform/core/run_error_text.hpp"
#include "platform/platform.hpp"
#include "screen/screen.hpp"

int32_t read_tick_count() { return 0; }
int argument_count() { return 0; }
std::string_view argument(int) { return {}; }
uint8_t read_key() { return 27; }
void show_help() {}

void terminate(int code) { std::exit(code); }

void run_error(int code) {
    char message[RUN_ERROR_TEXT_LENGTH];
    int length = run_error_text(code, 0, message);
    std::fwrite(message, 1, size_t(length), stderr);
    std::exit(code);
}

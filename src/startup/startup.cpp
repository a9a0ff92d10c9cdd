#include "startup/startup.hpp"

#include <cstdint>
#include <string_view>

#include "platform/platform.hpp"
#include "screen/screen.hpp"
#include "state/state.hpp"

void start_up() {
    int16_t argument_total = int16_t(argument_count());
    for (int16_t i = argument_total; i >= 1; --i) {
        std::string_view text = argument(i);
        if (text == "/?") show_help();
    }
    quit_requested = false;
    speed = SPEED_START;
    // Read after the help pages, so time spent on them does not count towards the first pulse.
    mark_tick = read_tick_count();
}

// A small program on the terminal platform, for the end-to-end test of the
// run-time error stop: it draws one finished output statement and one left
// open, then stops through run_error as a failed checked operation would.
//
// Usage: run_error_probe CODE SITE [break] [pulses] [--OPTION...]
//   SITE     "first" or "second": which of two places in the code stops
//   break    a Ctrl-Break (SIGINT) is noted just before the stop
//   pulses   two pulses are announced before the stop, at tick 0
//   --OPTION handled by the platform's start-up, as for the program (--pulses=PATH)
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.hpp"

namespace {

// Two places that stop, kept apart so that each has a location of its own.
[[gnu::noinline]] void stop_at_first_site(int code) { run_error(code); }

[[gnu::noinline]] void stop_at_second_site(int code) {
    volatile int passed_on = code;  // a body unlike the first's
    run_error(passed_on);
}

bool given(const std::vector<const char*>& words, const char* word) {
    for (size_t i = 2; i < words.size(); ++i)
        if (std::strcmp(words[i], word) == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<const char*> words;  // the probe's own, the options left to the platform
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--", 2) != 0) words.push_back(argv[i]);
    if (words.size() < 2) return 2;
    const int code = std::atoi(words[0]);
    const bool second_site = std::strcmp(words[1], "second") == 0;
    platform_start_up(argc, argv);
    clear_screen();
    write_text("Drawn before the stop");
    end_line();
    end_statement();
    if (given(words, "pulses")) {
        read_tick_count();
        pulse_emitted();
        pulse_emitted();
    }
    write_text("left open");
    end_line();  // no end_statement: the stop must complete the statement
    if (given(words, "break")) raise(SIGINT);
    if (second_site) stop_at_second_site(code);
    stop_at_first_site(code);
}

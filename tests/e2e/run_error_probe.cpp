// A small program on the terminal platform, for the end-to-end test of the
// run-time error stop: it draws one finished output statement and one left
// open, then stops through run_error as a failed checked operation would.
//
// Usage: run_error_probe CODE SITE [break]
//   SITE  "first" or "second": which of two places in the code stops
//   break a Ctrl-Break (SIGINT) is noted just before the stop
#include <signal.h>

#include <cstdlib>
#include <cstring>

#include "platform/platform.hpp"

namespace {

// Two places that stop, kept apart so that each has a location of its own.
[[gnu::noinline]] void stop_at_first_site(int code) { run_error(code); }

[[gnu::noinline]] void stop_at_second_site(int code) {
    volatile int passed_on = code;  // a body unlike the first's
    run_error(passed_on);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const int code = std::atoi(argv[1]);
    const bool second_site = std::strcmp(argv[2], "second") == 0;
    const bool with_break = argc > 3 && std::strcmp(argv[3], "break") == 0;
    platform_start_up(1, argv);
    clear_screen();
    write_text("Drawn before the stop");
    end_line();
    end_statement();
    write_text("left open");
    end_line();  // no end_statement: the stop must complete the statement
    if (with_break) raise(SIGINT);
    if (second_site) stop_at_second_site(code);
    stop_at_first_site(code);
}

// A small program on the terminal platform, for the end-to-end test of the
// run-time error stop: it draws one finished output statement and one left
// open, then stops through run_error as a failed checked operation would.
//
// Usage: run_error_probe CODE SITE [break] [pulses] [--OPTION...]
//   SITE     "first" or "second": which of two places in the code stops
//   break    a Ctrl-Break (SIGINT) is noted just before the stop
//   pulses   two pulses are announced before the stop, at tick 0
//   aside    just before the stop the terminal is given to another process
//            group (a child that lives as long as the probe): the probe
//            stops as a job in the background
//   --OPTION handled by the platform's start-up, as for the program (--pulses=PATH)
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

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

// Another process group takes the terminal, as another job the shell put in
// the foreground would.
void give_the_terminal_away() {
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        for (int fd = 0; fd < 3; ++fd) close(fd);
        for (;;) pause();
    }
    if (child < 0) std::abort();
    setpgid(child, child);
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0 || tcsetpgrp(tty, child) != 0) std::abort();
    close(tty);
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
    if (given(words, "aside")) give_the_terminal_away();
    if (second_site) stop_at_second_site(code);
    stop_at_first_site(code);
}

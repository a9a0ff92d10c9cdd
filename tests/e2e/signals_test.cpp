// Both binaries on a pseudo-terminal, ended by signals: every signal whose
// default action ends a process (but a file-size limit, which ends only the
// pulse stream), and a terminal that stops taking output.
// Whatever ends the program, the terminal's settings and its "Alt sends ESC"
// modes are given back first, and the parent sees how it ended.
#include "support.hpp"
#include "pty_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int DEADLINE_MS = 5000;
const char RESTORE_ALT_MODES[] = "\x1b[?1036;1039r";
const char SPEED_ROW[] = "Скорость работы:  1.0 тактов в секунду";

std::string signal_name(int sig) {
    return std::string(strsignal(sig)) + " (" + std::to_string(sig) + ")";
}

void pause_ms(double ms) {
    timespec pause{0, static_cast<long>(ms * 1e6)};
    nanosleep(&pause, nullptr);
}

// True while the terminal takes no more output: the program's writes find no
// room. Asked of a description of the terminal's own, opened for the question.
bool takes_no_output(int master) {
    const int slave = open(ptsname(master), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) return false;
    pollfd room{slave, POLLOUT, 0};
    const bool full = poll(&room, 1, 0) == 0;
    close(slave);
    return full;
}

// Where a run of terminal bytes leaves a terminal's parser: at rest, or inside
// an escape sequence (ESC, CSI with its parameters and intermediates, a
// string of OSC, DCS, SOS, PM or APC that BEL or ST ends) or a UTF-8
// character. CAN and SUB end whatever is open, as terminals take them; a
// sequence or a character that anything else breaks into counts as torn.
struct Parser {
    enum { GROUND, ESCAPE, ESCAPE_INTERMEDIATE, CSI, STRING, STRING_ESCAPE, UTF8 } state = GROUND;
    int utf8_left = 0;          // continuation bytes still owed
    std::vector<size_t> torn;   // where a sequence or a character was broken into
    size_t at = 0;              // bytes taken so far

    void take(const std::string& bytes) {
        for (unsigned char c : bytes) {
            step(c);
            ++at;
        }
    }
    bool at_rest() const { return state == GROUND; }

    void tear() { torn.push_back(at); }

    void step(unsigned char c) {
        if (c == 0x18 || c == 0x1a) {  // CAN, SUB
            state = GROUND;
            return;
        }
        switch (state) {
            case UTF8:
                if ((c & 0xc0) == 0x80) {
                    if (--utf8_left == 0) state = GROUND;
                    return;
                }
                tear();
                state = GROUND;
                break;  // the byte starts afresh
            case ESCAPE:
                if (c == '[') {
                    state = CSI;
                } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
                    state = STRING;
                } else if (c >= 0x20 && c <= 0x2f) {
                    state = ESCAPE_INTERMEDIATE;
                } else if (c >= 0x30 && c <= 0x7e) {
                    state = GROUND;
                } else if (c == 0x1b || c >= 0x80) {
                    tear();
                    state = GROUND;
                    break;
                }
                return;  // other controls act inside a sequence and leave it open
            case ESCAPE_INTERMEDIATE:
                if (c >= 0x30 && c <= 0x7e) state = GROUND;
                if (c == 0x1b || c >= 0x80) {
                    tear();
                    state = GROUND;
                    break;
                }
                return;
            case CSI:
                if (c >= 0x40 && c <= 0x7e) state = GROUND;
                if (c == 0x1b || c >= 0x80) {
                    tear();
                    state = GROUND;
                    break;
                }
                return;
            case STRING:
                if (c == 0x07) state = GROUND;
                if (c == 0x1b) state = STRING_ESCAPE;
                return;
            case STRING_ESCAPE:
                if (c == '\\') {
                    state = GROUND;
                    return;
                }
                tear();
                state = GROUND;
                break;
            case GROUND: break;
        }
        if (c == 0x1b) {
            state = ESCAPE;
        } else if (c >= 0xc2 && c <= 0xf4) {
            state = UTF8;
            utf8_left = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : 1;
        } else if (c >= 0x80) {
            tear();  // a continuation byte without its start, or no UTF-8 at all
        }
    }
};

int count_lines(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int lines = 0;
    char buffer[65536];
    for (ssize_t n; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;)
        lines += int(std::count(buffer, buffer + n, '\n'));
    if (fd >= 0) close(fd);
    return lines;
}

struct Signals : ::testing::TestWithParam<const char*> {
    PtyTerminal t;

    // Signals that dump core must not leave core files behind in the build tree.
    static void SetUpTestSuite() {
        rlimit no_core{0, 0};
        getrlimit(RLIMIT_CORE, &no_core);
        no_core.rlim_cur = 0;
        setrlimit(RLIMIT_CORE, &no_core);
    }

    void TearDown() override { pty_stop(t); }

    void restart() {
        pty_stop(t);
        t = PtyTerminal{};
    }

    bool status_shown() {
        return std::regex_match(row_text(t, 1), std::regex("Такт: [0-9]+\\.")) &&
               row_text(t, 2) == SPEED_ROW && cursor_row(t) == 3;
    }

    void start_and_wait_for_status() {
        ASSERT_TRUE(pty_start(t, GetParam(), {}));
        ASSERT_TRUE(wait_for(t, [&] { return status_shown(); }, DEADLINE_MS)) << screen_dump(t);
    }

    // Every setting of the terminal is as it was before the program started.
    void expect_settings_restored() { EXPECT_EQ(settings_changed_since_start(t), ""); }

    // Reads nothing from here on, and has the program fill the terminal: each
    // resize makes it send its whole window again (its pulses alone write too
    // little to fill a terminal in reasonable time), some 80 bytes or more,
    // and 2000 of them are far more than a pty holds. The program's writes
    // then find no room, the last of them most likely cut short. It goes on
    // reading keys meanwhile.
    void stall_the_terminal(pid_t program) {
        for (int resizes = 0; resizes < 2000; ++resizes) {
            resize(t, resizes % 2 == 0 ? 26 : 25, 80);
            pause_ms(0.5);
        }
        pause_ms(300);
        ASSERT_TRUE(takes_no_output(t.master)) << "the terminal never filled";
        ASSERT_NE(process_state(program), 'T');
    }

    // Sends `sig` and waits, reading nothing from the terminal, until `ended()`;
    // gives the time that took in milliseconds (-1 if it never did).
    template <typename Condition>
    double time_until(pid_t program, int sig, Condition ended) {
        const int64_t sent = monotonic_ns();
        kill(program, sig);
        while (monotonic_ns() - sent < int64_t{DEADLINE_MS} * 1000000) {
            if (ended()) return static_cast<double>(monotonic_ns() - sent) / 1e6;
            pause_ms(0.1);
        }
        return -1;
    }

    bool reaped() {
        if (!t.exited && wait4(t.pid, &t.wait_status, WNOHANG, nullptr) == t.pid) t.exited = true;
        return t.exited;
    }

    void report(const char* what, int sig, double ms) {
        if (ms < 0) return;
        std::printf("stalled terminal: %s %s after %.2f ms\n", signal_name(sig).c_str(), what, ms);
        RecordProperty(std::string(strsignal(sig)) + " ms", std::to_string(ms));
    }

    void expect_ended_by(int sig) {
        ASSERT_TRUE(t.exited);
        ASSERT_TRUE(WIFSIGNALED(t.wait_status)) << "wait status " << t.wait_status;
        EXPECT_EQ(WTERMSIG(t.wait_status), sig) << signal_name(WTERMSIG(t.wait_status));
    }
};

TEST_P(Signals, EverySignalThatWouldEndTheProcessRestoresTheTerminalAndEndsByThatSignal) {
    const int ending_signals[] = {
        SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
        SIGSYS, SIGTRAP, SIGIO, SIGPWR, SIGSTKFLT,
        SIGRTMIN, SIGRTMIN + 1, (SIGRTMIN + SIGRTMAX) / 2, SIGRTMAX - 1, SIGRTMAX,
        SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGFPE,  // faults, here sent from outside
    };
    for (int sig : ending_signals) {
        SCOPED_TRACE(signal_name(sig));
        start_and_wait_for_status();
        std::string sent_after_signal;
        t.on_output = [&](const char* bytes, size_t n) { sent_after_signal.append(bytes, n); };
        kill(t.pid, sig);
        ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS)) << "still running";
        expect_ended_by(sig);
        expect_settings_restored();
        EXPECT_NE(sent_after_signal.find(RESTORE_ALT_MODES), std::string::npos);
        EXPECT_EQ(row_text(t, 2), SPEED_ROW);  // the screen is left as it was
        restart();
    }
}

// A second is the limit here, on a busy machine; the times are printed.
constexpr double PROMPT_MS = 1000;

TEST_P(Signals, ATerminalThatTakesNoOutputHoldsOffNoEndingSignal) {
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGINT}) {
        SCOPED_TRACE(signal_name(sig));
        start_and_wait_for_status();
        stall_the_terminal(t.pid);
        const double ms = time_until(t.pid, sig, [&] { return reaped(); });
        report("ended the program", sig, ms);
        ASSERT_TRUE(t.exited) << "still running";
        EXPECT_LT(ms, PROMPT_MS);
        if (sig == SIGINT) {
            ASSERT_TRUE(WIFEXITED(t.wait_status)) << "wait status " << t.wait_status;
            EXPECT_EQ(WEXITSTATUS(t.wait_status), 255);
        } else {
            expect_ended_by(sig);
        }
        expect_settings_restored();  // at once, with the output still waiting
        restart();
    }
}

// At 1000.1 the status changes every tick; with nobody reading, the terminal
// fills up, the program's last write cut short somewhere. At the
// end the program gives up what the terminal holds of its output, ends
// whatever sequence that cut (CAN), and shows its screen as it is: whatever
// comes next (a shell's "Terminated", the prompt) is text on a fresh line.
TEST_P(Signals, OnATerminalStalledAtTheHighestSpeedTheLastBytesCloseEverySequence) {
    const std::string speed_row = "Скорость работы: 1000.1 тактов в секунду";
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_name(sig));
        TempDir dir;
        const std::string stream = dir.path + "/pulses";
        ASSERT_TRUE(pty_start(t, GetParam(), {"--pulses=" + stream}));
        std::string received;
        t.on_output = [&](const char* bytes, size_t n) { received.append(bytes, n); };
        ASSERT_TRUE(wait_for(t, [&] { return status_shown(); }, DEADLINE_MS)) << screen_dump(t);
        send_bytes(t, std::string(9991, '+'));
        ASSERT_TRUE(wait_for(t, [&] { return row_text(t, 2) == speed_row && cursor_row(t) == 3; },
                             DEADLINE_MS))
            << screen_dump(t);

        // Reading nothing from here on, until the program has ended.
        ASSERT_NO_FATAL_FAILURE(stall_the_terminal(t.pid));
        const double ms = time_until(t.pid, sig, [&] { return reaped(); });
        report("ended the program at 1000.1", sig, ms);
        ASSERT_TRUE(t.exited) << "still running";
        EXPECT_LT(ms, PROMPT_MS);
        ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS));  // everything the terminal holds

        Parser parser;
        parser.take(received);
        EXPECT_TRUE(parser.at_rest()) << "the output ends inside a sequence or a character";
        EXPECT_TRUE(parser.torn.empty()) << parser.torn.size() << " sequences or characters torn, "
                                         << "the first after byte " << parser.torn.front()
                                         << " of " << received.size();
        // The screen as the program has it: the count the stream counted, 16 bits wide.
        const std::string count_row = "Такт: " + std::to_string(int16_t(count_lines(stream))) + ".";
        if (sig == SIGINT) {
            ASSERT_TRUE(WIFEXITED(t.wait_status)) << "wait status " << t.wait_status;
            EXPECT_EQ(WEXITSTATUS(t.wait_status), 255);
            // "^C" where the program's cursor was: below the status, or, when the
            // break came inside it, behind one of its statements.
            int row = 1;
            while (row <= 3 && row_text(t, row).find("^C") == std::string::npos) ++row;
            ASSERT_LE(row, 3) << "no \"^C\" on the screen:\n" << screen_dump(t);
            EXPECT_EQ(cursor_row(t), row + 1) << screen_dump(t);
            EXPECT_EQ(cursor_column(t), 1) << screen_dump(t);
            if (row == 3) {
                EXPECT_EQ(row_text(t, 1), count_row) << screen_dump(t);
                EXPECT_EQ(row_text(t, 2), speed_row) << screen_dump(t);
                EXPECT_EQ(row_text(t, 3), "^C") << screen_dump(t);
            }
        } else {
            expect_ended_by(sig);
            EXPECT_EQ(row_text(t, 1), count_row) << screen_dump(t);
            EXPECT_EQ(row_text(t, 2), speed_row) << screen_dump(t);
            EXPECT_EQ(cursor_row(t), 3) << screen_dump(t);
            EXPECT_EQ(cursor_column(t), 1) << screen_dump(t);
            const std::string shell_says = "Terminated\r\n";
            vterm_input_write(t.vt, shell_says.data(), shell_says.size());
            vterm_screen_flush_damage(t.screen);
            EXPECT_EQ(row_text(t, 3), "Terminated") << screen_dump(t);
        }
        expect_settings_restored();
        restart();
    }
}

// A session leader's stop would be dropped by the kernel (its process group
// is orphaned), so a shell with job control starts the program here.
TEST_P(Signals, ATerminalThatTakesNoOutputHoldsOffNoStop) {
    ASSERT_TRUE(pty_start(t, "/bin/dash", {"-c", "set -m; \"$0\"; sleep 10", GetParam()}));
    pid_t program = -1;
    ASSERT_TRUE(wait_for(t, [&] { return (program = child_of(t.pid)) > 0 && status_shown(); },
                         DEADLINE_MS))
        << screen_dump(t);
    stall_the_terminal(program);
    const double ms = time_until(program, SIGTSTP, [&] { return process_state(program) == 'T'; });
    report("stopped the program", SIGTSTP, ms);
    ASSERT_GE(ms, 0) << "not stopped";
    EXPECT_LT(ms, PROMPT_MS);
    expect_settings_restored();
    kill(program, SIGKILL);
    // The shell reaps it.
    for (int waited = 0; process_state(program) != '?' && waited < DEADLINE_MS; waited += 10)
        pause_ms(10);
}

// A file-size limit ends only the pulse stream, never the program.
TEST_P(Signals, PipeChildUrgentDataResizeAndFileSizeLimitLeaveTheProgramRunning) {
    start_and_wait_for_status();
    for (int sig : {SIGPIPE, SIGCHLD, SIGURG, SIGWINCH, SIGXFSZ}) {
        SCOPED_TRACE(signal_name(sig));
        kill(t.pid, sig);
        EXPECT_FALSE(wait_for(t, [&] { return t.exited; }, 200)) << "ended by it";
    }
    send_bytes(t, "+");
    ASSERT_TRUE(wait_for(
        t, [&] { return row_text(t, 2) == "Скорость работы:  1.1 тактов в секунду"; }, DEADLINE_MS))
        << screen_dump(t);
    send_bytes(t, "\x1b");
    ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS)) << "still running";
    ASSERT_TRUE(WIFEXITED(t.wait_status)) << "wait status " << t.wait_status;
    EXPECT_EQ(WEXITSTATUS(t.wait_status), 0);
}

INSTANTIATE_TEST_SUITE_P(Binaries, Signals, ::testing::Values(PULSEGEN_PATH, PULSEGEN_B_PATH),
                         binary_name);

}  // namespace

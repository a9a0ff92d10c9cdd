// Both binaries on a pseudo-terminal, ended by signals: every signal whose
// default action ends a process, and a terminal that stops taking output.
// Whatever ends the program, the terminal's settings and its "Alt sends ESC"
// modes are given back first, and the parent sees how it ended.
#include "pty_terminal.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int DEADLINE_MS = 5000;
const char RESTORE_ALT_MODES[] = "\x1b[?1036;1039r";
const char SPEED_ROW[] = "Скорость работы:  1.0 тактов в секунду";

std::string signal_name(int sig) { return std::string(strsignal(sig)) + " (" + std::to_string(sig) + ")"; }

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
    void expect_settings_restored() {
        termios after{};
        ASSERT_EQ(tcgetattr(t.master, &after), 0);
        const termios& before = t.settings_at_start;
        EXPECT_EQ(after.c_iflag, before.c_iflag) << "input flags";
        EXPECT_EQ(after.c_oflag, before.c_oflag) << "output flags";
        EXPECT_EQ(after.c_cflag, before.c_cflag) << "control flags";
        EXPECT_EQ(after.c_lflag, before.c_lflag) << "local flags";
        EXPECT_EQ(after.c_line, before.c_line) << "line discipline";
        for (int i = 0; i < NCCS; ++i)
            EXPECT_EQ(after.c_cc[i], before.c_cc[i]) << "control character " << i;
        EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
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
        SIGXFSZ, SIGSYS, SIGTRAP, SIGIO, SIGPWR, SIGSTKFLT,
        SIGRTMIN, SIGRTMIN + 1, (SIGRTMIN + SIGRTMAX) / 2, SIGRTMAX - 1, SIGRTMAX,
        SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGFPE,  // faults, here sent from outside
    };
    for (int sig : ending_signals) {
        SCOPED_TRACE(signal_name(sig));
        start_and_wait_for_status();
        std::string sent_after_signal;
        t.on_output = [&](const char* bytes, size_t length) { sent_after_signal.append(bytes, length); };
        kill(t.pid, sig);
        ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS)) << "still running";
        expect_ended_by(sig);
        expect_settings_restored();
        EXPECT_NE(sent_after_signal.find(RESTORE_ALT_MODES), std::string::npos);
        EXPECT_EQ(row_text(t, 2), SPEED_ROW);  // the screen is left as it was
        restart();
    }
}

TEST_P(Signals, PipeChildUrgentDataAndResizeLeaveTheProgramRunning) {
    start_and_wait_for_status();
    for (int sig : {SIGPIPE, SIGCHLD, SIGURG, SIGWINCH}) {
        SCOPED_TRACE(signal_name(sig));
        kill(t.pid, sig);
        pty_pump(t, 100);
        EXPECT_FALSE(t.exited);
    }
    send_bytes(t, "+");
    ASSERT_TRUE(wait_for(t, [&] { return row_text(t, 2) == "Скорость работы:  1.1 тактов в секунду"; },
                         DEADLINE_MS))
        << screen_dump(t);
    send_bytes(t, "\x1b");
    ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS)) << "still running";
    ASSERT_TRUE(WIFEXITED(t.wait_status)) << "wait status " << t.wait_status;
    EXPECT_EQ(WEXITSTATUS(t.wait_status), 0);
}

std::string binary_name(const ::testing::TestParamInfo<const char*>& info) {
    std::string path = info.param;
    return path.substr(path.find_last_of('/') + 1);
}

INSTANTIATE_TEST_SUITE_P(Binaries, Signals, ::testing::Values(PULSEGEN_PATH, PULSEGEN_B_PATH),
                         binary_name);

}  // namespace

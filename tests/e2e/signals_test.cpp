// Both binaries on a pseudo-terminal, ended by signals: every signal whose
// default action ends a process, and a terminal that stops taking output.
// Whatever ends the program, the terminal's settings and its "Alt sends ESC"
// modes are given back first, and the parent sees how it ended.
#include "pty_terminal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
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

// The state letter of /proc/PID/stat ('T' when stopped), and the parent's pid.
char process_state(pid_t pid, pid_t* parent = nullptr) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= text.size()) return '?';
    if (parent) *parent = static_cast<pid_t>(std::atoi(text.c_str() + name_end + 4));
    return text[name_end + 2];
}

pid_t child_of(pid_t parent) {
    pid_t child = -1;
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        pid_t its_parent = 0;
        if (pid > 0 && process_state(pid, &its_parent) != '?' && its_parent == parent) child = pid;
    }
    if (proc) closedir(proc);
    return child;
}

// Bytes waiting to be read on a terminal fd.
int waiting_bytes(int fd) {
    int count = -1;
    ioctl(fd, FIONREAD, &count);
    return count;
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

    // Sends keys that make the program write far more than the pty holds (";"
    // shows the help page, "x" brings the status back), then reads nothing:
    // the program is left in a write that cannot complete, with keys unread.
    void stall_the_terminal(pid_t program) {
        std::string keys;
        for (int i = 0; i < 1000; ++i) keys += ";x";
        ASSERT_EQ(write(t.master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
        int last = -1, unchanged_ms = 0;
        for (int waited = 0; unchanged_ms < 300; waited += 10, pause_ms(10)) {
            ASSERT_LT(waited, DEADLINE_MS) << "the output never stopped";
            const int now = waiting_bytes(t.master);
            unchanged_ms = now == last ? unchanged_ms + 10 : 0;
            last = now;
        }
        const int slave = open(ptsname(t.master), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        const int keys_unread = waiting_bytes(slave);
        close(slave);
        ASSERT_GT(keys_unread, 0) << "the program took every key: its output did not stall";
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
        SIGXFSZ, SIGSYS, SIGTRAP, SIGIO, SIGPWR, SIGSTKFLT,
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

TEST_P(Signals, PipeChildUrgentDataAndResizeLeaveTheProgramRunning) {
    start_and_wait_for_status();
    for (int sig : {SIGPIPE, SIGCHLD, SIGURG, SIGWINCH}) {
        SCOPED_TRACE(signal_name(sig));
        kill(t.pid, sig);
        pty_pump(t, 100);
        EXPECT_FALSE(t.exited);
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

std::string binary_name(const ::testing::TestParamInfo<const char*>& info) {
    std::string path = info.param;
    return path.substr(path.find_last_of('/') + 1);
}

INSTANTIATE_TEST_SUITE_P(Binaries, Signals, ::testing::Values(PULSEGEN_PATH, PULSEGEN_B_PATH),
                         binary_name);

}  // namespace

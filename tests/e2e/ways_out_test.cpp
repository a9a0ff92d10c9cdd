// Both binaries on a pseudo-terminal, their fds 0 to 2 descriptions of the
// test's own (the terminal twice, a pipe between), ended every way there is.
// Whatever the way out, the flags of those descriptions and the terminal's
// settings are as they were, and the program never holds an fd of its own
// that an exec would pass on. Signals ignored at the start stay ignored.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pty_terminal.hpp"
#include "syscall_guards.hpp"
#include "support.hpp"

namespace {

constexpr int DEADLINE_MS = 5000;

std::string signal_name(int sig) {
    return std::string(strsignal(sig)) + " (" + std::to_string(sig) + ")";
}

std::string how_it_ended(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by " + signal_name(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

// The program's fds above 2 that an exec would pass on, "N -> target" a
// line; empty when there are none, or when the process has gone.
std::string fds_open_across_exec(pid_t pid) {
    std::string kept;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = opendir(folder.c_str());
    while (dirent* entry = fds ? readdir(fds) : nullptr) {
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2) continue;
        const std::string info = proc_file(pid, "fdinfo/" + std::to_string(fd));
        const size_t at = info.find("flags:");
        if (at == std::string::npos) continue;  // closed meanwhile
        const unsigned long flags = std::strtoul(info.c_str() + at + 6, nullptr, 8);
        if (flags & 02000000) continue;  // O_CLOEXEC
        const std::string target = fd_target(pid, fd);
        kept += std::to_string(fd) + " -> " + (target.empty() ? "?" : target) + "\n";
    }
    if (fds) closedir(fds);
    return kept;
}

// Reads what waits on a non-blocking fd.
std::string take(int fd) {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    return text;
}

// What the child gets as fds 0, 1 and 2, with the test's copies: the
// terminal (a description apart from the one the harness made), a pipe the
// test reads, the terminal again (a third description). All blocking.
struct Descriptions {
    int fds[3] = {-1, -1, -1};
    int pipe_reader = -1;  // non-blocking: only the test's own end
    int flags_at_start[3] = {0, 0, 0};

    bool open(const PtyTerminal& t) {
        int pipe_ends[2];
        if (pipe2(pipe_ends, O_CLOEXEC) != 0) return false;
        pipe_reader = pipe_ends[0];
        fcntl(pipe_reader, F_SETFL, O_NONBLOCK);
        fds[1] = pipe_ends[1];
        fds[0] = ::open(ptsname(t.master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        fds[2] = ::open(ptsname(t.master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        for (int fd = 0; fd < 3; ++fd) flags_at_start[fd] = fcntl(fds[fd], F_GETFL);
        return fds[0] >= 0 && fds[2] >= 0;
    }
    void close() {
        for (int& fd : fds) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        if (pipe_reader >= 0) ::close(pipe_reader);
        pipe_reader = -1;
    }
    // "fd N: flags X, were Y" for each that changed; empty when none did.
    std::string changes() const {
        std::string changed;
        for (int fd = 0; fd < 3; ++fd) {
            const int now = fcntl(fds[fd], F_GETFL);
            if (now == flags_at_start[fd]) continue;
            char line[80];
            std::snprintf(line, sizeof line, "fd %d: flags 0%o, were 0%o\n", fd, unsigned(now),
                          unsigned(flags_at_start[fd]));
            changed += line;
        }
        return changed;
    }
};

// A child on the pty with the descriptions above, and what it sent.
struct Child {
    PtyTerminal t;
    Descriptions given;
    std::string terminal_bytes;  // everything the program sent to the emulator
    std::string stream;          // what came through the pipe on fd 1

    ~Child() { stop(); }

    void stop() {
        pty_stop(t);
        t = PtyTerminal{};
        given.close();
        terminal_bytes.clear();
        stream.clear();
    }

    void start(const std::string& program, const std::vector<std::string>& arguments,
               PtyOptions options = {}) {
        ASSERT_TRUE(pty_open(t, options));
        ASSERT_TRUE(given.open(t));
        for (int fd = 0; fd < 3; ++fd) options.standard_fds[fd] = given.fds[fd];
        ASSERT_TRUE(pty_start(t, program, arguments, options));
        t.on_output = [this](const char* bytes, size_t length) {
            terminal_bytes.append(bytes, length);
        };
    }

    void pump(int ms) {
        pty_pump(t, ms);
        stream += take(given.pipe_reader);
    }

    std::string state() const { return t.exited ? how_it_ended(t.wait_status) : "running"; }

    // Pumps until `done()`; false if the deadline passed or the program ended first.
    bool running_until(const std::function<bool()>& done) {
        const int64_t deadline = monotonic_ns() + int64_t(DEADLINE_MS) * 1000000;
        while (!done()) {
            if (monotonic_ns() > deadline || t.exited) return false;
            pump(5);
        }
        return true;
    }

    // The status at the speed `speed_field`, as both binaries show it.
    bool status_at(const char* speed_field) {
        return row_text(t, 2) ==
               std::string("Скорость работы: ") + speed_field + " тактов в секунду";
    }

    // Runs at 18.0, a pulse every tick, until the stream on fd 1 (if any) has had a line.
    void run_at_eighteen(bool stream_on_fd_1) {
        ASSERT_TRUE(running_until([&] { return status_at(" 1.0"); })) << state() << "\n"
                                                                      << screen_dump(t);
        send_bytes(t, std::string(170, '+'));
        ASSERT_TRUE(running_until([&] {
            return status_at("18.0") && (!stream_on_fd_1 || stream.find('\n') != std::string::npos);
        })) << state()
            << "\n"
            << screen_dump(t);
    }

    // The program has gone (the pty's output cannot end: the test holds the slave).
    void wait_for_end() {
        ASSERT_TRUE(wait_for(
            t, [&] { return t.exited; }, DEADLINE_MS))
            << "still running";
        pump(0);
    }

    void expect_nothing_kept_across_exec() {
        EXPECT_EQ(fds_open_across_exec(t.pid), "") << "fds the program holds without close-on-exec";
    }
};

// Signals that dump core must not leave core files behind in the build tree.
void no_core_files() {
    rlimit no_core{0, 0};
    getrlimit(RLIMIT_CORE, &no_core);
    no_core.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &no_core);
}

struct WaysOut : ::testing::TestWithParam<const char*>, Child {
    std::string binary = GetParam();
    static void SetUpTestSuite() { no_core_files(); }
};

struct RunTimeError : ::testing::Test, Child {};

struct WayOut {
    const char* name;
    int signal;     // sent from outside; 0: Esc; -1: the terminal hangs up
    int exit_code;  // when it exits; -1 when it ends by a signal
    int ended_by;   // the signal that ends it, else 0
};

const WayOut ESC = {"Esc", 0, 0, 0};
const WayOut TERM = {"SIGTERM", SIGTERM, -1, SIGTERM};
const WayOut SEGV = {"SIGSEGV from outside", SIGSEGV, -1, SIGSEGV};
const WayOut BREAK = {"a break (SIGINT)", SIGINT, 255, 0};

void take_way_out(Child& c, const WayOut& way) {
    if (way.signal == 0) {
        send_key(c.t, VTERM_KEY_ESCAPE);
    } else if (way.signal < 0) {
        hang_up(c.t);
    } else {
        kill(c.t.pid, way.signal);
    }
}

std::string end_of(const WayOut& way) {
    return way.exit_code >= 0 ? "exit " + std::to_string(way.exit_code)
                              : "killed by " + signal_name(way.ended_by);
}

TEST_P(WaysOut, EveryWayOutLeavesTheDescriptionsAndTheTerminalAsTheyWere) {
    const WayOut ways[] = {
        ESC,
        TERM,
        {"SIGQUIT", SIGQUIT, -1, SIGQUIT},
        {"SIGHUP", SIGHUP, -1, SIGHUP},
        {"SIGUSR1", SIGUSR1, -1, SIGUSR1},
        {"SIGRTMIN", SIGRTMIN, -1, SIGRTMIN},
        SEGV,
        {"SIGKILL", SIGKILL, -1, SIGKILL},
        {"a hang-up", -1, -1, SIGHUP},
        BREAK,
    };
    auto run = [&](const WayOut& way, bool with_stream) {
        ASSERT_NO_FATAL_FAILURE(start(binary, with_stream ? std::vector<std::string>{"--pulses=-"}
                                                          : std::vector<std::string>{}));
        ASSERT_NO_FATAL_FAILURE(run_at_eighteen(with_stream));
        EXPECT_EQ(given.changes(), "") << "while running";
        expect_nothing_kept_across_exec();
        take_way_out(*this, way);
        ASSERT_NO_FATAL_FAILURE(wait_for_end());
        EXPECT_EQ(state(), end_of(way));
        EXPECT_EQ(given.changes(), "") << "after the end";
        // Nothing can put the settings back after SIGKILL, nor read them once the master is closed.
        if (way.signal != SIGKILL && way.signal >= 0) {
            EXPECT_EQ(settings_changed_since_start(t), "");
        }
    };
    for (bool with_stream : {false, true}) {
        for (const WayOut& way : ways) {
            SCOPED_TRACE(std::string(way.name) + (with_stream ? " with" : " without") +
                         " --pulses=-");
            run(way, with_stream);
            stop();
        }
    }
}

// The run-time error stop of the terminal platform, through a small program of its own.
TEST_F(RunTimeError, LeavesTheDescriptionsAndTheTerminalAsTheyWere) {
    auto run = [&](bool with_stream) {
        ASSERT_NO_FATAL_FAILURE(
            start(WAYS_OUT_PROBE_PATH, with_stream ? std::vector<std::string>{"--pulses=-"}
                                                   : std::vector<std::string>{}));
        ASSERT_TRUE(running_until([&] { return row_text(t, 1) == "ready"; })) << state() << "\n"
                                                                              << screen_dump(t);
        if (with_stream) {
            ASSERT_TRUE(running_until([&] { return stream == "1 0.000000\n"; })) << stream;
        }
        EXPECT_EQ(given.changes(), "") << "while running";
        expect_nothing_kept_across_exec();
        send_bytes(t, "x");
        ASSERT_NO_FATAL_FAILURE(wait_for_end());
        EXPECT_EQ(state(), "exit 215");
        // With --pulses=- standard output carries the stream: the message goes to the terminal.
        if (with_stream) {
            EXPECT_EQ(stream, "1 0.000000\n");
            EXPECT_NE(terminal_bytes.find("Runtime error 215 at "), std::string::npos);
        } else {
            EXPECT_NE(stream.find("Runtime error 215 at "), std::string::npos) << stream;
        }
        EXPECT_EQ(given.changes(), "") << "after the end";
        EXPECT_EQ(settings_changed_since_start(t), "");
    };
    for (bool with_stream : {false, true}) {
        SCOPED_TRACE(with_stream ? "with --pulses=-" : "without --pulses");
        run(with_stream);
        stop();
    }
}

// A switch to non-blocking that is undone a moment later leaves the flags
// as they were, yet another process that shares the description may meet it
// meanwhile (a shell's read fails with EAGAIN). The filter ends the program
// with SIGSYS at the first such switch of fd 0, 1 or 2.
TEST_P(WaysOut, NoStreamEverSwitchesAStandardFdToNonBlocking) {
    struct Case {
        const char* stream;  // "-", or a FIFO that no reader opens
        WayOut way;
    };
    const Case cases[] = {
        {"-", ESC},
        {"-", TERM},
        // The exit line: lines still buffered, no reader came.
        {"fifo", ESC},
        {"fifo", TERM},
        {"fifo", SEGV},
        {"fifo", BREAK},
    };
    char folder[] = "/tmp/pulsegen_ways_out_test.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string fifo = std::string(folder) + "/pulses";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto run = [&](const Case& c, bool to_fifo) {
        PtyOptions options;
        options.before_exec = forbid_non_blocking_standard_fds;
        ASSERT_NO_FATAL_FAILURE(
            start(binary, {"--pulses=" + (to_fifo ? fifo : c.stream)}, options));
        ASSERT_NO_FATAL_FAILURE(run_at_eighteen(!to_fifo));
        take_way_out(*this, c.way);
        ASSERT_NO_FATAL_FAILURE(wait_for_end());
        EXPECT_EQ(state(), end_of(c.way)) << "(SIGSYS: a standard fd was switched to non-blocking)";
        if (to_fifo) {
            EXPECT_NE(terminal_bytes.find("pulses not written"), std::string::npos)
                << "no exit line on standard error";
        }
        EXPECT_EQ(given.changes(), "");
    };
    for (const Case& c : cases) {
        const bool to_fifo = std::string(c.stream) == "fifo";
        SCOPED_TRACE(std::string(c.way.name) + " with --pulses=" + (to_fifo ? fifo : c.stream));
        run(c, to_fifo);
        stop();
    }
    unlink(fifo.c_str());
    rmdir(folder);
}

// The signals ignored here are those a shell leaves ignored for what it
// starts: nohup's SIGHUP, a non-interactive shell's SIGINT and SIGQUIT for a
// background job, and any that a trap '' names.
TEST_P(WaysOut, SignalsIgnoredAtTheStartStayIgnored) {
    const int ignored[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGRTMIN};
    struct Start {
        const char* how;
        std::string program;
        std::vector<std::string> arguments;
        std::vector<int> ignored_signals;
    };
    const Start starts[] = {
        {"trap '' TERM in a shell", "/bin/sh", {"-c", "trap '' TERM; exec \"$0\"", binary}, {}},
        {"the harness ignores them", binary, {}, {std::begin(ignored), std::end(ignored)}},
    };
    auto run = [&](const Start& s) {
        PtyOptions options;
        options.ignored_signals = s.ignored_signals;
        ASSERT_NO_FATAL_FAILURE(start(s.program, s.arguments, options));
        ASSERT_TRUE(running_until([&] { return status_at(" 1.0"); })) << screen_dump(t);
        // The program's own view: each is still ignored, as /proc/PID/status shows.
        const std::string status = proc_file(t.pid, "status");
        const size_t at = status.find("SigIgn:");
        ASSERT_NE(at, std::string::npos) << status;
        const unsigned long long ignoring = std::strtoull(status.c_str() + at + 7, nullptr, 16);
        const std::vector<int> sent =
            s.ignored_signals.empty() ? std::vector<int>{SIGTERM} : s.ignored_signals;
        for (int sig : sent) {
            SCOPED_TRACE(signal_name(sig));
            EXPECT_TRUE(ignoring & (1ULL << (sig - 1))) << "SigIgn " << std::hex << ignoring;
            kill(t.pid, sig);
            pump(100);
            ASSERT_FALSE(t.exited) << state();
        }
        send_bytes(t, "+");
        ASSERT_TRUE(running_until([&] { return status_at(" 1.1"); })) << state() << "\n"
                                                                      << screen_dump(t);
        send_key(t, VTERM_KEY_ESCAPE);
        ASSERT_NO_FATAL_FAILURE(wait_for_end());
        EXPECT_EQ(state(), "exit 0");
        EXPECT_EQ(settings_changed_since_start(t), "");
    };
    for (const Start& s : starts) {
        SCOPED_TRACE(s.how);
        run(s);
        stop();
    }
}

INSTANTIATE_TEST_SUITE_P(Binaries, WaysOut, ::testing::Values(PULSEGEN_PATH, PULSEGEN_B_PATH),
                         binary_name);

}  // namespace

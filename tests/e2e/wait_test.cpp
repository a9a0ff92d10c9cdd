// Both binaries on a pseudo-terminal: the one wait and the keys it wakes
// for. Keys from the terminal and from --control at once (the terminal's go
// first, and a flood from --control holds up no key at the keyboard), two lone ESCs whose 100 ms end at different instants (the
// earlier ends the wait), a line BREAK kept as Ctrl-Break by raw mode, and
// the "Alt sends ESC" modes saved once however often the terminal is taken.
#include "support.hpp"
#include "pty_terminal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The bytes that wait in the terminal's input for the program to read.
int terminal_input_waiting(const PtyTerminal& t) {
    const int slave = open(ptsname(t.master), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) return -1;
    int waiting = 0;
    if (ioctl(slave, FIONREAD, &waiting) != 0) waiting = -1;
    close(slave);
    return waiting;
}

constexpr int DEADLINE_MS = 5000;

struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/pulsegen_wait_test.XXXXXX";
        if (mkdtemp(name) != nullptr) path = name;
    }
    ~TempDir() {
        if (path.empty()) return;
        const std::string command = "rm -rf '" + path + "'";
        (void)!std::system(command.c_str());
    }
};

// The FIFO of --control, with a writer of the test's own that keeps it full
// of a key that does nothing ('x'), 1 MiB deep: while its keys wait, the
// program reads them as fast as it can.
struct KeyFlood {
    std::string path;
    int fd = -1;
    ~KeyFlood() {
        if (fd >= 0) close(fd);
    }
    void make(const std::string& at) {
        path = at;
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    }
    void send(const std::string& bytes) { ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    void top_up() {
        static const std::string keys(65536, 'x');
        while (fd >= 0 && write(fd, keys.data(), keys.size()) > 0) {
        }
    }
    // Bytes the program has not read yet.
    int waiting() {
        int count = 0;
        return ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
    }
};

struct Wait : ::testing::TestWithParam<const char*> {
    std::string binary = GetParam();
    TempDir dir;
    PtyTerminal t;
    std::string terminal_bytes;

    void TearDown() override { pty_stop(t); }

    void start(const std::vector<std::string>& arguments) {
        ASSERT_FALSE(dir.path.empty());
        ASSERT_TRUE(pty_start(t, binary, arguments));
        t.on_output = [this](const char* bytes, size_t length) { terminal_bytes.append(bytes, length); };
    }

    bool status_shown(const std::string& speed_field) { return ::status_shown(t, speed_field); }

    void wait_for_status(const std::string& speed_field) {
        ::wait_for_status(t, speed_field, DEADLINE_MS);
    }

    void expect_ended_by_esc() {
        ASSERT_TRUE(WIFEXITED(t.wait_status)) << "wait status " << t.wait_status;
        EXPECT_EQ(WEXITSTATUS(t.wait_status), 0);
    }
};

// --control floods the program with keys; the one at the keyboard types
// 4000 keys that do nothing and then Esc. While keys wait the loop neither
// waits nor reads a tick, yet the terminal is still read, and its lone ESC
// is Esc once its 100 ms are up: Esc ends the program within a second,
// long before the flood has been read.
TEST_P(Wait, TheTerminalsKeysGoAheadOfAFloodFromControl) {
    KeyFlood flood;
    ASSERT_NO_FATAL_FAILURE(flood.make(dir.path + "/control"));
    start({"--control=" + flood.path});
    wait_for_status(" 1.0");
    flood.top_up();
    wait_for(t, [&] { flood.top_up(); return false; }, 200);
    const int64_t sent = monotonic_ns();
    send_bytes(t, std::string(4000, 'x') + "\x1b");
    int least_waiting = flood.waiting();
    const bool ended = wait_for(
        t,
        [&] {
            if (!t.exited) least_waiting = std::min(least_waiting, flood.waiting());
            flood.top_up();
            return t.exited;
        },
        DEADLINE_MS);
    const double ms = double(monotonic_ns() - sent) / 1e6;
    std::printf("Esc ended the program after %.1f ms; at least %d keys of the flood waited all along\n", ms,
                least_waiting);
    EXPECT_GT(least_waiting, 0) << "the flood ran dry: the terminal's keys may have come first by chance";
    ASSERT_TRUE(ended) << "Esc did not end the program within " << DEADLINE_MS << " ms";
    expect_ended_by_esc();
    EXPECT_LT(ms, 1000) << "Esc ended the program after " << ms << " ms";
}

// A key from each at the same moment (both sent while the program is
// stopped): the terminal's is handled first. At the top speed "+" does
// nothing and "-" lowers it: "+" then "-" leaves 1000.0, "-" then "+" 1000.1.
TEST_P(Wait, OfKeysWaitingFromBothTheTerminalsAreHandledFirst) {
    KeyFlood control;
    ASSERT_NO_FATAL_FAILURE(control.make(dir.path + "/control"));
    start({"--speed=1000.1", "--control=" + control.path});
    wait_for_status("1000.1");
    kill(t.pid, SIGSTOP);
    ASSERT_TRUE(wait_for(t, [&] { return process_state(t.pid) == 'T'; }, DEADLINE_MS));
    control.send("-");
    send_bytes(t, "+");
    // The pty hands the "+" to the terminal's input in a work item of its
    // own; until it is there the FIFO's "-" would be the only key waiting.
    ASSERT_TRUE(wait_for(t, [&] { return terminal_input_waiting(t) > 0; }, DEADLINE_MS));
    kill(t.pid, SIGCONT);
    wait_for_status("1000.0");
    wait_for(t, [] { return false; }, 200);
    EXPECT_TRUE(status_shown("1000.0")) << screen_dump(t);
    send_bytes(t, "\x1b");
    ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS));
    expect_ended_by_esc();
}

// A lone ESC from --control, and 80 ms later one from the terminal: each
// is Esc after its own 100 ms, and the wait for them ends at the earlier
// deadline, so the program ends some 100 ms after the first, not 180 ms.
// The best of three runs keeps a busy machine's delays out.
TEST_P(Wait, OfTwoDeadlinesTheEarlierEndsTheWait) {
    std::vector<double> ms;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        KeyFlood control;
        ASSERT_NO_FATAL_FAILURE(control.make(dir.path + "/control" + std::to_string(run)));
        start({"--control=" + control.path});
        wait_for_status(" 1.0");
        const int64_t sent = monotonic_ns();
        control.send("\x1b");
        wait_for(t, [] { return false; }, 80);
        send_bytes(t, "\x1b");
        ASSERT_TRUE(wait_for(t, [&] { return t.exited; }, DEADLINE_MS));
        ms.push_back(double(monotonic_ns() - sent) / 1e6);
        expect_ended_by_esc();
        pty_stop(t);
        t = PtyTerminal{};
    }
    std::sort(ms.begin(), ms.end());
    EXPECT_GE(ms[0], 95) << "an ESC counted before its 100 ms were up";
    EXPECT_LT(ms[0], 160) << "the program ended " << ms[0] << " ms after the first ESC, at best";
}

// A lone ESC at the keyboard is Esc once its 100 ms are up, not later: the
// program ends well before 200 ms after it. The best of three runs keeps a
// busy machine's delays out.
TEST_P(Wait, ALoneEscEndsTheProgramAfterItsHundredMilliseconds) {
    std::vector<double> ms;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        start({});
        wait_for_status(" 1.0");
        const int64_t sent = monotonic_ns();
        send_bytes(t, "\x1b");
        ASSERT_TRUE(wait_for(t, [&] { return t.exited; }, DEADLINE_MS));
        ms.push_back(double(monotonic_ns() - sent) / 1e6);
        expect_ended_by_esc();
        pty_stop(t);
        t = PtyTerminal{};
    }
    std::sort(ms.begin(), ms.end());
    EXPECT_GE(ms[0], 95) << "the ESC counted before its 100 ms were up";
    EXPECT_LT(ms[0], 170) << "the program ended " << ms[0] << " ms after a lone ESC, at best";
}

// A pseudo-terminal sends no line BREAK, but what raw mode leaves of the
// settings decides what one does: BRKINT on and IGNBRK off make it SIGINT,
// Ctrl-Break. The terminal starts with a BREAK ignored, and gets that back.
TEST_P(Wait, RawModeKeepsALineBreakAsCtrlBreak) {
    ASSERT_TRUE(pty_open(t));
    termios settings{};
    ASSERT_EQ(tcgetattr(t.master, &settings), 0);
    settings.c_iflag |= IGNBRK;
    settings.c_iflag &= ~tcflag_t(BRKINT);
    ASSERT_EQ(tcsetattr(t.master, TCSANOW, &settings), 0);
    start({});
    wait_for_status(" 1.0");
    termios raw{};
    ASSERT_EQ(tcgetattr(t.master, &raw), 0);
    EXPECT_EQ(raw.c_iflag & IGNBRK, 0u) << "a BREAK is ignored";
    EXPECT_NE(raw.c_iflag & BRKINT, 0u) << "a BREAK raises no SIGINT";
    send_bytes(t, "\x1b");
    ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS));
    expect_ended_by_esc();
    termios after{};
    ASSERT_EQ(tcgetattr(t.master, &after), 0);
    EXPECT_NE(after.c_iflag & IGNBRK, 0u);
    EXPECT_EQ(after.c_iflag & BRKINT, 0u);
}

// Taken again after SIGCONT (as after `fg`, or any look at whose the
// terminal is) while ours are on, the modes are set, not saved: a second
// save would keep ours as the user's, and the restore at the end would
// leave Alt sending ESC.
TEST_P(Wait, TheAltModesAreSavedOnceAndRestoredAtTheEnd) {
    const std::string save = "\x1b[?1036;1039s", restore = "\x1b[?1036;1039r", set = "\x1b[?1036;1039h";
    start({});
    wait_for_status(" 1.0");
    for (int i = 0; i < 2; ++i) {
        kill(t.pid, SIGCONT);
        wait_for(t, [] { return false; }, 200);
    }
    wait_for_status(" 1.0");
    send_bytes(t, "\x1b");
    ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS));
    expect_ended_by_esc();
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = terminal_bytes.find(what); at != std::string::npos; at = terminal_bytes.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count(save), 1u);
    EXPECT_EQ(count(restore), 1u);
    EXPECT_GE(count(set), 3u) << "the modes were not set again each time the terminal was taken";
    EXPECT_LT(terminal_bytes.find(save), terminal_bytes.rfind(set));
    EXPECT_GT(terminal_bytes.rfind(restore), terminal_bytes.rfind(set));
}

INSTANTIATE_TEST_SUITE_P(Binaries, Wait, ::testing::Values(PULSEGEN_PATH, PULSEGEN_B_PATH), binary_name);

}  // namespace

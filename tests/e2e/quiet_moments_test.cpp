// Both binaries on a pseudo-terminal read by a terminal emulator, looked at
// whenever the program sleeps: the screen and the pulse stream leave its
// passes in one write each just before the wait, so at every such quiet
// moment the emulated screen is the program's screen, and its count is the
// number of lines in the stream. A break in the middle of a burst still
// shows its "^C" right behind the status's text.
#include "pty_terminal.hpp"
#include "support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int DEADLINE_MS = 5000;
constexpr long PPOLL_SYSCALL = 271;  // on x86-64; the tests skip elsewhere

// The system call the process is blocked in, -1 while it runs (or is gone).
long blocked_in(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    std::string first;
    if (!(file >> first) || first == "running") return -1;
    return std::strtol(first.c_str(), nullptr, 10);
}

// The status rows the program shows for `count` pulses at the tenth `tenths`.
std::string count_row(long count) { return "Такт: " + std::to_string(count) + "."; }
std::string speed_row(int tenths) {
    std::string field = std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
    if (field.size() < 4) field.insert(0, 4 - field.size(), ' ');  // right-aligned in four columns
    return "Скорость работы: " + field + " тактов в секунду";
}

// The count the screen shows after `lines` pulses: a signed 16-bit number.
long wrapped(long lines) { return static_cast<int16_t>(static_cast<uint16_t>(lines & 0xFFFF)); }

struct QuietMoments : ::testing::TestWithParam<const char*> {
    PtyTerminal t;
    std::string folder, fifo;
    int reader = -1;
    std::string stream;  // every byte read from the FIFO so far

    void SetUp() override {
#if !defined(__x86_64__)
        GTEST_SKIP() << "reads the system call number of ppoll on x86-64";
#endif
        char name[] = "/tmp/pulsegen_quiet.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder = name;
        fifo = folder + "/pulses";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
    }

    void TearDown() override {
        pty_stop(t);
        if (reader >= 0) close(reader);
        unlink(fifo.c_str());
        rmdir(folder.c_str());
    }

    void read_stream() {
        char bytes[65536];
        for (ssize_t n; (n = read(reader, bytes, sizeof bytes)) > 0;) stream.append(bytes, size_t(n));
    }

    long stream_lines() const {
        long lines = 0;
        for (char c : stream) lines += c == '\n';
        return lines;
    }

    // Waits for the program to sleep in its one wait with all it sent read:
    // asleep before and after the terminal and the stream were drained, with
    // no wake-up between. False if no such moment came within the deadline.
    bool quiet_moment() {
        const int64_t end = monotonic_ns() + int64_t{DEADLINE_MS} * 1000000;
        while (monotonic_ns() < end && !t.exited) {
            if (blocked_in(t.pid) != PPOLL_SYSCALL) {
                pty_pump(t, 0);
                continue;
            }
            const long switches = voluntary_switches(t.pid);
            pty_pump(t, 2);
            read_stream();
            if (blocked_in(t.pid) == PPOLL_SYSCALL && voluntary_switches(t.pid) == switches) return true;
        }
        return false;
    }

    // Started, with the status shown: keys sent before the program takes the
    // terminal meet its line discipline, which keeps no more than a line.
    void start() {
        ASSERT_TRUE(pty_start(t, GetParam(), {"--pulses=" + fifo}));
        ASSERT_TRUE(wait_for(t, [&] { return row_text(t, 2) == speed_row(10); }, DEADLINE_MS))
            << screen_dump(t);
    }

    void send_presses(char key, int count) {
        for (int sent = 0; sent < count; sent += 500)
            send_bytes(t, std::string(size_t(std::min(500, count - sent)), key));
    }
};

TEST_P(QuietMoments, AfterRandomKeysTheScreenIsTheProgramsWheneverItSleeps) {
    ASSERT_NO_FATAL_FAILURE(start());
    uint32_t seed = 1225;
    auto random_below = [&](uint32_t n) {
        seed = seed * 1103515245 + 12345;
        return (seed >> 16) % n;
    };
    int tenths = 10;
    for (int round = 0; round < 40; ++round) {
        // A few presses, now and then a help page opened and closed, now and then a key that does nothing.
        const uint32_t what = random_below(10);
        if (what < 6) {
            const bool up = random_below(3) != 0;
            const int count = int(random_below(what == 0 ? 400 : 12)) + 1;
            send_presses(up ? '+' : '-', count);
            for (int i = 0; i < count; ++i) tenths = up ? std::min(tenths + 1, 10001) : std::max(tenths - 1, 1);
        } else if (what < 8) {
            send_bytes(t, ";");
            send_bytes(t, " ");
        } else {
            send_bytes(t, "x");
        }
        // The pty hands the keys on in a work item of its own: on a loaded
        // machine the program can sleep before they have reached it. Once
        // its rate shows them all, every rest must show its screen.
        ASSERT_TRUE(wait_for(t, [&] { return row_text(t, 2) == speed_row(tenths); }, DEADLINE_MS))
            << screen_dump(t);
        for (int look = 0; look < 3; ++look) {
            ASSERT_TRUE(quiet_moment()) << "the program never slept with everything sent";
            SCOPED_TRACE("round " + std::to_string(round) + ", look " + std::to_string(look));
            ASSERT_EQ(row_text(t, 1), count_row(wrapped(stream_lines()))) << screen_dump(t);
            ASSERT_EQ(row_text(t, 2), speed_row(tenths)) << screen_dump(t);
            for (int row = 3; row <= 25; ++row) ASSERT_EQ(row_text(t, row), "") << screen_dump(t);
            ASSERT_EQ(cursor_row(t), 3);
            ASSERT_EQ(cursor_column(t), 1);
            pty_pump(t, int(random_below(60)));
        }
    }
    send_bytes(t, "\x1b");
    ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS));
    EXPECT_TRUE(WIFEXITED(t.wait_status) && WEXITSTATUS(t.wait_status) == 0);
}

TEST_P(QuietMoments, At1000Point1TheCountShownIsTheStreamsLineCountAtEveryRest) {
    ASSERT_NO_FATAL_FAILURE(start());
    send_presses('+', 9991);
    ASSERT_TRUE(wait_for(t, [&] { return row_text(t, 2) == speed_row(10001); }, DEADLINE_MS))
        << screen_dump(t);
    int rests = 0;
    for (const int64_t end = monotonic_ns() + 2000000000; monotonic_ns() < end; ++rests) {
        ASSERT_TRUE(quiet_moment());
        ASSERT_EQ(row_text(t, 1), count_row(wrapped(stream_lines()))) << "rest " << rests;
    }
    EXPECT_GT(rests, 20);  // about one a tick
}

TEST_P(QuietMoments, ABreakInTheMiddleOfABurstShowsItsMarkBehindTheStatusText) {
    ASSERT_NO_FATAL_FAILURE(start());
    send_presses('+', 9991);
    ASSERT_TRUE(wait_for(t, [&] { return row_text(t, 2) == speed_row(10001); }, DEADLINE_MS))
        << screen_dump(t);
    // The burst starts at the tick's edge: just after the program wakes.
    ASSERT_TRUE(quiet_moment());
    while (blocked_in(t.pid) == PPOLL_SYSCALL) {
    }
    kill(t.pid, SIGINT);
    ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS));
    ASSERT_TRUE(WIFEXITED(t.wait_status));
    EXPECT_EQ(WEXITSTATUS(t.wait_status), 255);
    // "^C" stands right behind the text of the status's statement that the
    // break came in (overwriting what the row held there), then a line break.
    const std::string first = row_text(t, 1), second = row_text(t, 2), third = row_text(t, 3);
    const std::string unit = " тактов в секунду";
    const bool after_count = std::regex_match(first, std::regex("Такт: [0-9]+\\^C")) &&
                             second == speed_row(10001) && third.empty();
    const bool after_full_stop = std::regex_match(first, std::regex("Такт: [0-9]+\\.")) &&
                                 second == "^C" + speed_row(10001).substr(4) && third.empty();
    const bool after_speed = std::regex_match(first, std::regex("Такт: [0-9]+\\.")) &&
                             second == "Скорость работы: 1000.1^C" + unit.substr(3) && third.empty();
    const bool after_unit = std::regex_match(first, std::regex("Такт: [0-9]+\\.")) &&
                            second == speed_row(10001) && third == "^C";
    EXPECT_TRUE(after_count || after_full_stop || after_speed || after_unit) << screen_dump(t);
    EXPECT_EQ(cursor_row(t), after_count ? 2 : after_unit ? 4 : 3);  // below the "^C"
}

INSTANTIATE_TEST_SUITE_P(Binaries, QuietMoments, ::testing::Values(PULSEGEN_PATH, PULSEGEN_B_PATH),
                         binary_name);

}  // namespace

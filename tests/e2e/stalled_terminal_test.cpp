// Both binaries at 1000.1 with a pulse stream to a FIFO that a reader keeps
// empty, on a terminal that stops taking output for seconds (its output
// suspended, as Ctrl-S in a terminal does, with tcflow from the test). The
// terminal holds up nothing: the stream goes on without a hole, keys are
// read, and once the terminal takes output again the window shows the
// program's screen as it is.
#include "pty_terminal.hpp"
#include "support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int DEADLINE_MS = 5000;
constexpr int STALL_MS = 3000;
const char SPEED_ROW[] = "Скорость работы: 1000.1 тактов в секунду";

struct Line {
    long number;
    long tick;  // the tick whose start the line gives, to the nearest
};

// Every line of the stream, "N S.UUUUUU"; a line that is not fails the test.
std::vector<Line> parse_lines(const std::string& text) {
    std::vector<Line> lines;
    const std::regex pattern("([1-9][0-9]*) ([0-9]+\\.[0-9]{6})");
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        std::smatch m;
        if (!std::regex_match(line, m, pattern)) {
            ADD_FAILURE() << "not a pulse line: \"" << line << "\"";
            continue;
        }
        const double seconds = std::stod(m[2].str());
        lines.push_back({std::stol(m[1].str()), std::lround(seconds * 1193182.0 / 65536.0)});
    }
    if (start < text.size()) ADD_FAILURE() << "a part line at the end: \"" << text.substr(start) << "\"";
    return lines;
}

// The stream from the first tick that starts at the highest speed to the one
// before the last (which the end may have cut short): numbers 1, 2, 3...
// without a gap, 56 lines every tick, and no tick left out.
void expect_no_hole(const std::vector<Line>& lines, size_t lines_before_the_top_speed) {
    for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i].number, long(i) + 1) << "line " << i + 1;
    // The stall alone holds some 1000 lines a second.
    ASSERT_GT(lines.size(), lines_before_the_top_speed + size_t(0.9 * STALL_MS));
    const long first = lines[lines_before_the_top_speed].tick + 1;
    const long last = lines.back().tick - 1;
    std::map<long, int> per_tick;
    for (const Line& line : lines)
        if (line.tick >= first && line.tick <= last) ++per_tick[line.tick];
    for (const auto& [tick, count] : per_tick) EXPECT_EQ(count, 56) << "tick " << tick;
    long expected = first;
    for (const auto& [tick, count] : per_tick) {
        EXPECT_EQ(tick, expected) << "ticks " << expected << " to " << tick - 1 << " have no line";
        expected = tick + 1;
    }
    EXPECT_EQ(expected, last + 1) << "no line after tick " << expected - 1;
}

struct StalledTerminal : ::testing::TestWithParam<const char*> {
    PtyTerminal t;
    std::string dir;
    std::string fifo;
    int reader = -1;  // the FIFO's reading end, never waiting
    std::string stream;
    int slave = -1;   // the test's own description of the terminal, for tcflow

    void SetUp() override {
        char name[] = "/tmp/pulsegen_stall_test.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        fifo = dir + "/pulses";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
    }

    void TearDown() override {
        pty_stop(t);
        if (slave >= 0) close(slave);
        if (reader >= 0) close(reader);
        unlink(fifo.c_str());
        rmdir(dir.c_str());
    }

    // Whatever the stream holds now; true once no writer holds the FIFO.
    bool take_stream() { return take_available(reader, stream); }

    bool pump_until(const std::function<bool()>& done, int deadline_ms) {
        return wait_for(
            t,
            [&] {
                take_stream();
                return done();
            },
            deadline_ms);
    }

    void pump_for(int ms) {
        pump_until([] { return false; }, ms);
    }

    bool status_shown() {
        if (!std::regex_match(row_text(t, 1), std::regex("Такт: -?[0-9]+\\."))) return false;
        if (row_text(t, 2) != SPEED_ROW) return false;
        for (int row = 3; row <= 25; ++row)
            if (row_text(t, row) != "") return false;
        return cursor_row(t) == 3 && cursor_column(t) == 1;
    }

    // Starts the program at the highest speed; the number of lines the stream had by then.
    size_t start_at_the_top_speed() {
        EXPECT_TRUE(pty_start(t, GetParam(), {"--pulses=" + fifo}));
        // Keys sent before raw mode would make a line of 4095 characters at most.
        const std::string start_row = "Скорость работы:  1.0 тактов в секунду";
        EXPECT_TRUE(pump_until([&] { return row_text(t, 2) == start_row; }, DEADLINE_MS)) << screen_dump(t);
        send_bytes(t, std::string(9991, '+'));
        EXPECT_TRUE(pump_until([&] { return status_shown(); }, DEADLINE_MS)) << screen_dump(t);
        return size_t(std::count(stream.begin(), stream.end(), '\n'));
    }

    // The terminal takes no output from here on, with the stream read all along.
    void stall() {
        slave = open(ptsname(t.master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave, 0);
        ASSERT_EQ(tcflow(slave, TCOOFF), 0);
        pump_for(STALL_MS);
    }

    // Esc; the time until the program has ended, in milliseconds.
    double quit() {
        const int64_t sent = monotonic_ns();
        send_bytes(t, "\x1b");
        EXPECT_TRUE(pump_until([&] { return t.exited; }, DEADLINE_MS)) << "still running";
        const double ms = double(monotonic_ns() - sent) / 1e6;
        EXPECT_TRUE(WIFEXITED(t.wait_status) && WEXITSTATUS(t.wait_status) == 0)
            << "wait status " << t.wait_status;
        EXPECT_TRUE(pump_until([&] { return take_stream(); }, DEADLINE_MS)) << "the stream never ended";
        return ms;
    }

    // The count on the screen, 16 bits as the program holds it.
    int shown_count() {
        std::smatch m;
        const std::string row = row_text(t, 1);
        return std::regex_match(row, m, std::regex("Такт: (-?[0-9]+)\\.")) ? std::stoi(m[1].str()) : 99999;
    }
};

TEST_P(StalledTerminal, HoldsUpNeitherTheStreamNorEsc) {
    const size_t lines_before = start_at_the_top_speed();
    ASSERT_NO_FATAL_FAILURE(stall());
    EXPECT_FALSE(t.exited);
    const double ms = quit();
    std::printf("Esc on a stalled terminal ended the program after %.1f ms\n", ms);
    EXPECT_LT(ms, 1000) << "Esc takes 100 ms to be told from a sequence; a second is plenty";
    expect_no_hole(parse_lines(stream), lines_before);
}

TEST_P(StalledTerminal, TakingOutputAgainTheWindowShowsTheScreenAsItIs) {
    const size_t lines_before = start_at_the_top_speed();
    ASSERT_NO_FATAL_FAILURE(stall());
    // The window still shows the count of 3 s ago; within a second it must
    // have caught up with the count the stream had when output resumed.
    take_stream();
    const int16_t count_at_resume = int16_t(std::count(stream.begin(), stream.end(), '\n'));
    ASSERT_EQ(tcflow(slave, TCOON), 0);
    EXPECT_TRUE(pump_until(
        [&] { return status_shown() && int16_t(shown_count() - count_at_resume) >= 0; }, 1000))
        << "the window did not catch up with the count " << count_at_resume
        << " within a second:\n" << screen_dump(t);
    pump_for(300);
    quit();
    const std::vector<Line> lines = parse_lines(stream);
    expect_no_hole(lines, lines_before);
    EXPECT_EQ(shown_count(), int16_t(lines.size())) << screen_dump(t);
    EXPECT_TRUE(status_shown()) << screen_dump(t);
}

// While the terminal takes nothing, nothing new is sent: what changes waits
// in the screen model, and the show once it takes output again sends it all.
// Sent on regardless, the repaints of a hundred resizes would overflow what is
// held for the terminal, and a change of speed made then would be lost while
// counted as shown: the window would keep the old speed for good.
TEST_P(StalledTerminal, AChangeMadeWhileItTakesNothingIsShownOnceItTakesOutputAgain) {
    start_at_the_top_speed();
    ASSERT_NO_FATAL_FAILURE(stall());
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(kill(t.pid, SIGWINCH), 0);  // the size as it was: a repaint all the same
        pump_for(20);
    }
    pump_for(500);
    send_bytes(t, "-");
    pump_for(1000);
    EXPECT_FALSE(t.exited);
    ASSERT_EQ(tcflow(slave, TCOON), 0);
    const std::string slower = "Скорость работы: 1000.0 тактов в секунду";
    EXPECT_TRUE(pump_until([&] { return row_text(t, 2) == slower; }, 2000))
        << "the change of speed never reached the window:\n" << screen_dump(t);
    quit();
    EXPECT_EQ(row_text(t, 2), slower) << screen_dump(t);
}

INSTANTIATE_TEST_SUITE_P(Binaries, StalledTerminal, ::testing::Values(PULSEGEN_PATH, PULSEGEN_B_PATH),
                         binary_name);

}  // namespace

// --speed=RATE for every RATE of the grid, 0.1 to 1000.1, on the fake
// platform: the program's speed must be, byte for byte, the one the speed
// walker gives for the presses that lead there from 1.0, and in the burst
// range the window must hold the walker's burst size, no pulse taken from it.
// The walker runs as the tool it is, once for the whole grid.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "program_harness.hpp"

namespace {

constexpr int LOWEST_TENTHS = 1;
constexpr int HIGHEST_TENTHS = 10001;
constexpr int SHARDS = 8;  // each a test of its own, so that they may run side by side

std::string rate_text(int tenths) {
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// The walker's list of presses for a tenth: the 0.1 steps from 1.0, written
// out here as the option's meaning, not taken from the code under test.
std::string presses_of(int tenths) {
    if (tenths > 10) return "+" + std::to_string(tenths - 10);
    if (tenths < 10) return "-" + std::to_string(10 - tenths);
    return "";
}

// The walker's line for every tenth, index 0 for 0.1.
const std::vector<std::string>& walked_lines() {
    static std::vector<std::string> lines;
    if (!lines.empty()) return lines;
    const std::string prefix = ::testing::TempDir() + "speed_grid_" + std::to_string(getpid());
    const std::string in = prefix + "_in", out = prefix + "_out";
    {
        std::ofstream input(in, std::ios::binary);
        for (int tenths = LOWEST_TENTHS; tenths <= HIGHEST_TENTHS; ++tenths)
            input << presses_of(tenths) << "\n";
    }
    const std::string command =
        std::string("'") + SPEEDWALK_PATH + "' <'" + in + "' >'" + out + "'";
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << command;
    std::ifstream output(out, std::ios::binary);
    for (std::string line; std::getline(output, line);) lines.push_back(line);
    std::remove(in.c_str());
    std::remove(out.c_str());
    return lines;
}

struct Walked {
    std::string bytes;  // twelve hex digits
    bool burst;
    int n;  // pulses per tick in the burst range
};

Walked parse_walked(const std::string& line) {
    // <bytes> "<shown>" <range> <n>
    Walked w;
    w.bytes = line.substr(0, 12);
    std::istringstream rest(line.substr(line.rfind('"') + 1));
    std::string range;
    rest >> range >> w.n;
    w.burst = range == "burst";
    return w;
}

struct SpeedGrid : ::testing::TestWithParam<int> {
    void SetUp() override { fake_reset(); }
};

TEST_P(SpeedGrid, EveryRateStartsAtTheSpeedItsPressesReach) {
    const std::vector<std::string>& lines = walked_lines();
    ASSERT_EQ(lines.size(), size_t(HIGHEST_TENTHS));
    for (int tenths = LOWEST_TENTHS + GetParam(); tenths <= HIGHEST_TENTHS; tenths += SHARDS) {
        const std::string rate = rate_text(tenths);
        const Walked walked = parse_walked(lines[size_t(tenths - LOWEST_TENTHS)]);
        fake_reset();
        fake.on_key_poll = [](FakePoll which) {
            if (which == FakePoll::key_pressed && fake.keys.empty()) fake_stop();
        };
        ASSERT_TRUE(fake_run({"--speed=" + rate}, program_entry).stopped) << rate;
        ASSERT_EQ(real6_hex(speed), walked.bytes)
            << "--speed=" << rate << ", the walker's " << presses_of(tenths);
        if (walked.burst) {
            ASSERT_EQ(pulses_left, walked.n) << "--speed=" << rate;
        }
        ASSERT_TRUE(fake.pulses.empty()) << rate;
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, SpeedGrid, ::testing::Range(0, SHARDS));

}  // namespace

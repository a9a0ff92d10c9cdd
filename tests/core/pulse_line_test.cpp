#include "platform/core/pulse_line.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/core/ticks.hpp"

namespace {

// The reference rounds the whole product in 128 bits, the way the code does not.
__extension__ typedef unsigned __int128 Wide;

int64_t reference_us(int64_t tick) {
    return int64_t((Wide(tick) * 65536 * 1000000 * 2 + 1193182) / (Wide(1193182) * 2));
}

std::string line_of(uint64_t number, int32_t tick) {
    char out[PULSE_LINE_CAPACITY + 8];
    std::fill(std::begin(out), std::end(out), '#');
    const size_t length = pulse_line(number, tick, out);
    EXPECT_LE(length, PULSE_LINE_CAPACITY);
    EXPECT_EQ(out[PULSE_LINE_CAPACITY], '#');  // nothing beyond the capacity
    return std::string(out, length);
}

TEST(PulseLine, TickStartsToTheNearestMicrosecond) {
    struct Case {
        int32_t tick;
        int64_t us;
    };
    const Case cases[] = {
        {0, 0},
        {1, 54925},                  // 54925.40...
        {2, 109851},                 // 109850.80...
        {18, 988657},                // 988657.22...
        {19, 1043583},               // 1043582.62...
        {596590, 32767945075},       // 32767945074.60...
        {596591, 32768000000},       // exactly 32768 s
        {1193182, 65536000000},      // exactly 65536 s
        {1573042, 86399962882},      // a day: 86399962882.44...
        {200221, 10997218745},       // half and 1/1193182 above: up
        {396370, 21770781255},       // half and 1/1193182 below: down
        {2147483647, 117951400783612},  // the last tick the count reaches
    };
    for (const Case& c : cases) EXPECT_EQ(tick_start_us(c.tick), c.us) << "tick " << c.tick;
}

TEST(PulseLine, TickStartsAgreeWithWideArithmetic) {
    std::mt19937 random(20240909);
    for (int32_t tick = 0; tick < 2000000; ++tick)
        ASSERT_EQ(tick_start_us(tick), reference_us(tick)) << "tick " << tick;
    for (int n = 0; n < 2000000; ++n) {
        const int32_t tick = int32_t(random() >> (1 + n % 31));
        ASSERT_EQ(tick_start_us(tick), reference_us(tick)) << "tick " << tick;
    }
}

TEST(PulseLine, NumberBlankSecondsWithSixDecimalsLineFeed) {
    struct Case {
        uint64_t number;
        int32_t tick;
        const char* line;
    };
    const Case cases[] = {
        {1, 18, "1 0.988657\n"},
        {2, 36, "2 1.977314\n"},
        {1, 0, "1 0.000000\n"},
        {7, 1, "7 0.054925\n"},  // zeros after the point kept
        {56, 18, "56 0.988657\n"},
        {32768, 596591, "32768 32768.000000\n"},
        {65537, 1573042, "65537 86399.962882\n"},  // past the screen's 16 bits
        {18446744073709551615u, 2147483647,
         "18446744073709551615 117951400.783612\n"},  // the longest line
    };
    for (const Case& c : cases) EXPECT_EQ(line_of(c.number, c.tick), c.line);
}

}  // namespace

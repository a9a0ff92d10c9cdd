#include "platform/core/ticks.hpp"

#include <gtest/gtest.h>

#include <random>

// The reference does the whole product in 128 bits, the way the code does not.
__extension__ typedef unsigned __int128 Wide;
constexpr Wide REFERENCE_DIVISOR = Wide(65536) * 1000000000;

static int64_t reference_ticks(int64_t ns) {
    return int64_t(Wide(ns) * 1193182 / REFERENCE_DIVISOR);
}
static int64_t reference_start(int64_t tick) {
    return int64_t((Wide(tick) * REFERENCE_DIVISOR + 1193182 - 1) / 1193182);
}

constexpr int64_t LAST_TICK = 167925437830;  // the tick of the largest 64-bit nanosecond count

TEST(Ticks, KnownInstants) {
    struct Case {
        int64_t ns, tick;
    };
    const Case cases[] = {
        {0, 0},
        {54925401, 0},
        {54925402, 1},
        {1000000000, 18},                  // 18.2065 a second
        {86400000000000, 1573042},         // one day
        {117951400783612223, 2147483646},  // 3.74 years: the last nanosecond before tick 2^31 - 1
        {117951400783612224, 2147483647},
        {4611686018427387904, 83962718915},  // 2^62
        {INT64_MAX, LAST_TICK},
    };
    for (const Case& c : cases) EXPECT_EQ(ticks_at(c.ns), c.tick) << "ns " << c.ns;
}

TEST(Ticks, KnownEdges) {
    struct Case {
        int64_t tick, ns;
    };
    const Case cases[] = {
        {0, 0},
        {1, 54925402},
        {18, 988657221},
        {1573042, 86399962882444},
        {2147483647, 117951400783612224},
        {2147483648, 117951400838537625},
    };
    for (const Case& c : cases) EXPECT_EQ(tick_start_ns(c.tick), c.ns) << "tick " << c.tick;
}

TEST(Ticks, AgreeWithWideArithmeticOnRandomInstants) {
    std::mt19937_64 random(20261222);
    for (int n = 0; n < 2000000; ++n) {
        const int64_t ns = int64_t(random() >> (1 + n % 40));  // every magnitude up to 2^63
        ASSERT_EQ(ticks_at(ns), reference_ticks(ns)) << "ns " << ns;
        const int64_t tick = int64_t(random() % uint64_t(LAST_TICK + 1)) >> (n % 38);
        ASSERT_EQ(tick_start_ns(tick), reference_start(tick)) << "tick " << tick;
    }
}

// Each edge is the first nanosecond of its tick: tick(edge) = k and tick(edge - 1) = k - 1.
static void expect_edges(int64_t first_tick, int64_t count) {
    int64_t previous_edge = tick_start_ns(first_tick - 1);
    for (int64_t k = first_tick; k < first_tick + count; ++k) {
        const int64_t edge = tick_start_ns(k);
        ASSERT_EQ(ticks_at(edge), k) << "tick " << k;
        ASSERT_EQ(ticks_at(edge - 1), k - 1) << "tick " << k;
        // 10^9 * 65536 / 1193182 = 54925401.6... ns: the period is one of its two neighbours.
        const int64_t period = edge - previous_edge;
        ASSERT_TRUE(period == 54925401 || period == 54925402)
            << "tick " << k << " period " << period;
        previous_edge = edge;
    }
}

TEST(Ticks, EveryEdgeOfTheFirstDayIsTheFirstNanosecondOfItsTick) { expect_edges(1, 1573042 + 10); }

TEST(Ticks, EdgesAroundTheSigned32BitLimitAndFarBeyond) {
    expect_edges(2147483647 - 100000, 200000);
    expect_edges(LAST_TICK - 100000, 100000);
    std::mt19937_64 random(7);
    for (int n = 0; n < 200000; ++n)
        expect_edges(1 + int64_t(random() % uint64_t(LAST_TICK - 1)), 1);
}

TEST(Ticks, ALongRunOfSteps) {
    // A day of uneven clock steps shorter than a period: the tick never goes back or skips one.
    int64_t ns = 0, tick = 0;
    std::mt19937_64 random(99);
    for (int n = 0; n < 3000000; ++n) {
        ns += int64_t(random() % 54925401);  // never more than one period
        const int64_t now = ticks_at(ns);
        ASSERT_TRUE(now == tick || now == tick + 1) << "ns " << ns;
        tick = now;
    }
    EXPECT_EQ(tick, reference_ticks(ns));
}

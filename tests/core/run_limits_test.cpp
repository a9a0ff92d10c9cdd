#include "platform/core/run_limits.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(CountLimit, WholeNumbersFromOneToTheLargestSigned64BitValue) {
    struct Case {
        const char* n;
        uint64_t pulses;
    };
    const Case cases[] = {
        {"1", 1},
        {"5", 5},
        {"1000", 1000},
        {"007", 7},  // leading zeros are only zeros
        {"9223372036854775807", UINT64_C(9223372036854775807)},  // 2^63 - 1, the highest
        {"0009223372036854775807", UINT64_C(9223372036854775807)},
    };
    for (const Case& c : cases) {
        const CountLimit limit = read_count(c.n);
        EXPECT_EQ(limit.fault, LimitFault::NONE) << c.n;
        EXPECT_EQ(limit.pulses, c.pulses) << c.n;
    }
}

TEST(CountLimit, EveryOtherWordIsRefusedWithItsFault) {
    struct Case {
        const char* n;
        LimitFault fault;
    };
    const Case cases[] = {
        {"", LimitFault::EMPTY},
        {"-1", LimitFault::NOT_A_NUMBER},
        {"+5", LimitFault::NOT_A_NUMBER},
        {" 5", LimitFault::NOT_A_NUMBER},
        {"5 ", LimitFault::NOT_A_NUMBER},
        {"1e3", LimitFault::NOT_A_NUMBER},
        {"0x10", LimitFault::NOT_A_NUMBER},
        {"abc", LimitFault::NOT_A_NUMBER},
        {"1,000", LimitFault::NOT_A_NUMBER},
        {".5", LimitFault::NOT_A_NUMBER},
        {"5.", LimitFault::NOT_A_NUMBER},
        {"1.2.3", LimitFault::NOT_A_NUMBER},
        {"1.5", LimitFault::NOT_WHOLE},
        {"10.0", LimitFault::NOT_WHOLE},  // a whole value, but not written as a count
        {"0", LimitFault::ZERO},
        {"000", LimitFault::ZERO},
        {"9223372036854775808", LimitFault::TOO_LARGE},   // 2^63
        {"18446744073709551616", LimitFault::TOO_LARGE},  // 2^64: 0 once wrapped
        {"18446744073709551617", LimitFault::TOO_LARGE},  // 2^64 + 1: 1 once wrapped
        {"99999999999999999999999999999999", LimitFault::TOO_LARGE},
    };
    for (const Case& c : cases) {
        const CountLimit limit = read_count(c.n);
        EXPECT_EQ(limit.fault, c.fault) << '"' << c.n << '"';
        EXPECT_EQ(limit.pulses, 0u) << '"' << c.n << '"';
    }
}

// Tick k starts at k * 65536 / 1193182 s; the ends below were worked out
// from that by hand (with exact fractions), not by the code's formula.
TEST(DurationLimit, EndsAtTheFirstTickEdgeAtOrAfterTheTime) {
    struct Case {
        const char* seconds;
        int64_t end_tick;
    };
    const Case cases[] = {
        {"0.000000001", 1},  // the least: tick 1 is the first edge after tick 0
        {"0.054925", 1},     // just before tick 1's start (0.05492540...)
        {"0.054926", 2},     // just after it
        {"0.5", 10},         // 9.10...
        {"1.95", 36},        // 35.50...: at speed 1.0 the pulse of tick 36 is not part of the run
        {"2", 37},           // 36.41...: it is
        {"2.0", 37},
        {"5", 92},
        {"007", 128},
        {"1.000000000", 19},                 // nine decimals, all zero
        {"32767.999999999", 596591},         // tick 596591 starts at exactly 32768 s
        {"32768", 596591},                   // at the edge: that edge
        {"32768.000000001", 596592},         // a nanosecond later: the next
        {"1000000000", INT64_C(18206512452)},  // the highest: 18206512451.17...
        {"1000000000.000000000", INT64_C(18206512452)},
    };
    for (const Case& c : cases) {
        const DurationLimit limit = read_duration(c.seconds);
        EXPECT_EQ(limit.fault, LimitFault::NONE) << c.seconds;
        EXPECT_EQ(limit.end_tick, c.end_tick) << c.seconds;
    }
}

TEST(DurationLimit, EveryOtherWordIsRefusedWithItsFault) {
    struct Case {
        const char* seconds;
        LimitFault fault;
    };
    const Case cases[] = {
        {"", LimitFault::EMPTY},
        {"-1", LimitFault::NOT_A_NUMBER},
        {"+1", LimitFault::NOT_A_NUMBER},
        {"1e3", LimitFault::NOT_A_NUMBER},
        {" 1", LimitFault::NOT_A_NUMBER},
        {"1s", LimitFault::NOT_A_NUMBER},
        {".5", LimitFault::NOT_A_NUMBER},
        {"5.", LimitFault::NOT_A_NUMBER},
        {".", LimitFault::NOT_A_NUMBER},
        {"1.2.3", LimitFault::NOT_A_NUMBER},
        {"1,5", LimitFault::NOT_A_NUMBER},
        {"inf", LimitFault::NOT_A_NUMBER},
        {"0.0000000001", LimitFault::TOO_MANY_DECIMALS},
        {"1.0000000000", LimitFault::TOO_MANY_DECIMALS},
        {"0", LimitFault::ZERO},
        {"0.0", LimitFault::ZERO},
        {"000.000000000", LimitFault::ZERO},
        {"1000000000.000000001", LimitFault::TOO_LARGE},
        {"1000000001", LimitFault::TOO_LARGE},
        {"18446744073709551617", LimitFault::TOO_LARGE},  // no wrap on the way
        {"99999999999999999999999999.5", LimitFault::TOO_LARGE},
    };
    for (const Case& c : cases) {
        const DurationLimit limit = read_duration(c.seconds);
        EXPECT_EQ(limit.fault, c.fault) << '"' << c.seconds << '"';
        EXPECT_EQ(limit.end_tick, 0) << '"' << c.seconds << '"';
    }
}

TEST(RunLimits, EachFaultHasAReasonThatSaysWhatTheOptionTakes) {
    for (LimitFault fault : {LimitFault::EMPTY, LimitFault::NOT_A_NUMBER, LimitFault::NOT_WHOLE,
                             LimitFault::ZERO, LimitFault::TOO_LARGE}) {
        EXPECT_NE(std::strstr(count_fault_reason(fault), "9223372036854775807"), nullptr) << int(fault);
    }
    for (LimitFault fault : {LimitFault::EMPTY, LimitFault::ZERO, LimitFault::TOO_LARGE})
        EXPECT_NE(std::strstr(duration_fault_reason(fault), "1000000000"), nullptr) << int(fault);
    EXPECT_NE(std::strstr(duration_fault_reason(LimitFault::TOO_MANY_DECIMALS), "nine decimals"), nullptr);
    EXPECT_NE(std::strstr(duration_fault_reason(LimitFault::NOT_A_NUMBER), "point"), nullptr);
    EXPECT_STREQ(count_fault_reason(LimitFault::NONE), "");
    EXPECT_STREQ(duration_fault_reason(LimitFault::NONE), "");
}

std::string summary(uint64_t pulses, int64_t ticks, const char* rate_shown) {
    char out[SUMMARY_CAPACITY + 8];
    std::memset(out, '#', sizeof out);
    const size_t length = summary_text(pulses, ticks, rate_shown, out, SUMMARY_CAPACITY);
    EXPECT_LT(length, SUMMARY_CAPACITY);
    EXPECT_EQ(out[length], '\0');
    EXPECT_EQ(out[SUMMARY_CAPACITY], '#');  // nothing beyond the capacity
    return std::string(out, length);
}

// The figures were worked out by hand from ticks * 65536 / 1193182 seconds.
TEST(Summary, PulsesSecondsAndTheRateAchievedBesideTheRateShown) {
    struct Case {
        uint64_t pulses;
        int64_t ticks;
        const char* shown;
        const char* line;
    };
    const Case cases[] = {
        // 18.0: a pulse a tick, 1000 ticks (54.9254... s)
        {1000, 1000, "18.0", "1000 pulses in 54.92 s, 18.2065 a second (the rate shown: 18.0)"},
        // 1000.1: 56 pulses a tick
        {56, 1, "1000.1", "56 pulses in 0.05 s, 1019.5647 a second (the rate shown: 1000.1)"},
        {1, 1, "18.0", "1 pulse in 0.05 s, 18.2065 a second (the rate shown: 18.0)"},
        // 1.0: a pulse every 18 ticks, the run cut at tick 92 (5.0531... s)
        {5, 92, "1.0", "5 pulses in 5.05 s, 0.9895 a second (the rate shown: 1.0)"},
        {3, 1, "45.0", "3 pulses in 0.05 s, 54.6195 a second (the rate shown: 45.0)"},  // 54.61953... half up
        {1000, 18, "1.0", "1000 pulses in 0.98 s, 1011.4729 a second (the rate shown: 1.0)"},
        {0, 0, "1.0", "0 pulses in 0.00 s (the rate shown: 1.0)"},  // no tick: no rate
        {0, 3, "", "0 pulses in 0.16 s, 0.0000 a second"},  // no status shown yet
        {0, 19, "0.1", "0 pulses in 1.04 s, 0.0000 a second (the rate shown: 0.1)"},
        {UINT64_C(9223372036854775807), 1, "1000.1",
         "9223372036854775807 pulses in 0.05 s, 167925437830786973677.7935 a second (the rate shown: 1000.1)"},
    };
    for (const Case& c : cases) EXPECT_EQ(summary(c.pulses, c.ticks, c.shown), c.line);
}

TEST(Summary, CutsTheSecondsRoundsTheRateHalfUpAndStopsAtItsCapacity) {
    // 100 pulses in 2 ticks: 0.10985... s, cut; 910.32559... a second, rounded up.
    EXPECT_EQ(summary(100, 2, "999.0"), "100 pulses in 0.10 s, 910.3256 a second (the rate shown: 999.0)");
    // 10 ticks: 0.5492540... s; 182.065124... a second rounds down.
    EXPECT_EQ(summary(100, 10, "99.9"), "100 pulses in 0.54 s, 182.0651 a second (the rate shown: 99.9)");
    char small[12];
    EXPECT_EQ(summary_text(1000, 1000, "18.0", small, sizeof small), 11u);
    EXPECT_STREQ(small, "1000 pulses");
    EXPECT_EQ(summary_text(1000, 1000, "18.0", small, 0), 0u);
}

}  // namespace

// The software arithmetic against the x87 extended format, where long double
// is that format: the same operands, bit-identical results. The hardware is
// the independent reference here; long double appears in this test only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "real6/real6.hpp"
#include "real6_printing.hpp"
#include "run_error_stop.hpp"

namespace {

// Both numbers are needed to identify the format: 64 significant bits, the explicit leading one
// included, and the 15-bit exponent range. A long double that is a plain double has 53 digits and
// fails the test.
constexpr bool LONG_DOUBLE_IS_X87 = std::numeric_limits<long double>::digits == 64 &&
                                    std::numeric_limits<long double>::max_exponent == 16384;

// Builds the x87 memory image: eight little-endian significand bytes, then two of sign and
// exponent, then zero padding up to sizeof(long double). It is meaningful only where
// LONG_DOUBLE_IS_X87 holds, which the fixture checks before a test body runs.
long double as_long_double(Extended x) {
    long double value = 0;
    unsigned char bytes[sizeof(long double)] = {};
    std::memcpy(bytes, &x.significand, 8);
    std::memcpy(bytes + 8, &x.sign_exponent, 2);
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// Copies only the ten bytes that carry the value. The padding behind them has no defined content
// and must not reach a bitwise comparison.
Extended as_extended(long double value) {
    unsigned char bytes[sizeof(long double)];
    std::memcpy(bytes, &value, sizeof value);
    Extended x{};
    std::memcpy(&x.significand, bytes, 8);
    std::memcpy(&x.sign_exponent, bytes + 8, 2);
    return x;
}

// Draws operands from one seeded generator. Each draw advances it, so adding, removing or
// reordering a draw changes the operands that follow. The raw bits are the same for a seed
// everywhere; the ranges go through uniform_int_distribution, whose mapping may differ between
// standard libraries.
class Operands {
public:
    explicit Operands(uint64_t seed) : random_(seed) {}

    uint64_t bits() { return random_(); }
    int in_range(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    int64_t in_range(int64_t low, int64_t high) {
        return std::uniform_int_distribution<int64_t>(low, high)(random_);
    }

    /// Any six-byte real, zero now and then, exponents over the whole range.
    Real6 real6() {
        Real6 r{};
        uint64_t b = bits();
        for (int i = 1; i < 6; ++i) r.bytes[i] = uint8_t(b >> (8 * i));
        // Exponent byte 0 alone makes the value zero, so the random bytes already placed behind it
        // can stay. This happens about once in 100 draws.
        r.bytes[0] = in_range(0, 99) == 0 ? 0 : uint8_t(in_range(1, 255));
        return r;
    }

    /// A six-byte real at most `spread` binary orders from r's.
    Real6 real6_near(Real6 r, int spread) {
        Real6 s = real6();
        // A zero has no useful exponent, so 129, the exponent byte of 1.0, takes its place. The
        // sum is clamped to 1..255 below: 250 + 30 becomes 255, and the result is never zero.
        int exponent = (r.bytes[0] == 0 ? 129 : r.bytes[0]) + in_range(-spread, spread);
        s.bytes[0] = uint8_t(exponent < 1 ? 1 : exponent > 255 ? 255 : exponent);
        return s;
    }

    /// A normal extended value with biased exponent in [low, high], and now
    /// and then a denormal.
    Extended extended(int low, int high) {
        uint16_t sign = bits() & 1 ? 0x8000 : 0;
        // Shifting by at least one place clears the leading bit, as a denormal needs with its
        // exponent of 0. A long shift can leave 0, so callers that divide must test for it.
        if (in_range(0, 49) == 0) return Extended{sign, bits() >> in_range(1, 63)};
        uint64_t significand = bits() | UINT64_C(0x8000000000000000);
        // One time in four, clears up to 63 low bits. Short significands make exact results and
        // exact ties far more frequent than random bits would.
        if (in_range(0, 3) == 0) significand &= ~((UINT64_C(1) << in_range(0, 63)) - 1);
        return Extended{uint16_t(sign | in_range(low, high)), significand};
    }

private:
    std::mt19937_64 random_;
};

/// The result of one software operation, or the stop it ended in.
struct Outcome {
    Extended value;
    int stop_code;  // 0 when it returned
};

// Only RunErrorStop is caught; another exception goes on to the test framework. After a stop the
// value is an empty Extended, so stop_code has to be read along with it.
template <typename Operation>
Outcome outcome_of(Operation operation) {
    try {
        return Outcome{operation(), 0};
    } catch (const RunErrorStop& stop) {
        return Outcome{Extended{}, stop.code};
    }
}

/// Checks one software result against the hardware's; returns true when equal.
bool same_as_hardware(const char* what, Extended a, Extended b, Outcome software, long double hardware) {
    // The callers pass finite operands and leave out zero divisors, so an infinite hardware result
    // means overflow. The software reports that by stopping with 205 and returns no infinity.
    if (std::isinf(hardware)) {
        if (software.stop_code == 205) return true;
        ADD_FAILURE() << what << " of " << testing::PrintToString(a) << " and "
                      << testing::PrintToString(b) << ": expected the stop 205, got "
                      << testing::PrintToString(software.value) << " / stop " << software.stop_code;
        return false;
    }
    Extended expected = as_extended(hardware);
    // This compares the bits, not the numbers: +0 and -0 count as different here.
    if (software.stop_code == 0 && software.value == expected) return true;
    ADD_FAILURE() << what << " of " << testing::PrintToString(a) << " and "
                  << testing::PrintToString(b) << ": expected " << testing::PrintToString(expected)
                  << ", got " << testing::PrintToString(software.value) << " / stop "
                  << software.stop_code;
    return false;
}

/// The store's rule stated on values: the nearest six-byte real, exact halves
/// away from zero, zero below 2^-128, a stop from (2 - 2^-40) * 2^126 up.
bool store_matches_rule(Extended x) {
    long double value = as_long_double(x);
    long double magnitude = std::fabs(value);
    RunErrorStop stop{0, ""};
    Real6 stored{};
    try {
        stored = from_extended(x);
    } catch (const RunErrorStop& s) {
        stop = s;
    }
    // The limit lies midway between the largest six-byte real, (2 - 2^-39) * 2^126, and 2^127. A
    // half goes away from zero, so the limit itself is already out of range.
    if (magnitude >= std::ldexp(2.0L - std::ldexp(1.0L, -40), 126)) {
        EXPECT_EQ(stop.code, 205) << testing::PrintToString(x);
        return stop.code == 205;
    }
    if (stop.code != 0) {
        ADD_FAILURE() << testing::PrintToString(x) << " stopped with " << stop.code;
        return false;
    }
    long double back = as_long_double(to_extended(stored));
    if (magnitude < std::ldexp(1.0L, -128)) {
        EXPECT_EQ(back, 0.0L) << testing::PrintToString(x);
        // Widening gives +0 for any real whose exponent byte is 0, so a stray sign would not show
        // in back. It is looked for in the stored byte.
        EXPECT_EQ(stored.bytes[5] & 0x80, 0) << "a zero is stored positive";
        return back == 0.0L;
    }
    // Both lie within one six-byte unit of each other: the difference is exact.
    long double error = std::fabs(value - back);
    // Six-byte reals have 40 significant bits, so near 1.0 the unit is 2^-39 and half of it 2^-40.
    long double half_unit = std::ldexp(1.0L, std::ilogb(value) - 40);
    bool same_sign = std::signbit(value) == std::signbit(back);
    // At an exact half both neighbours are equally far away, and only the one of larger magnitude
    // passes: 1 + 2^-40 must come back as 1 + 2^-39, not as 1.
    bool nearest = error < half_unit || (error == half_unit && std::fabs(back) > magnitude);
    EXPECT_TRUE(same_sign && nearest) << testing::PrintToString(x) << " stored as "
                                      << testing::PrintToString(stored);
    return same_sign && nearest;
}

class LongDoubleComparison : public testing::Test {
protected:
    void SetUp() override {
        // A skip or a fatal failure in SetUp keeps the test body from running, so the byte-wise
        // conversions are not used on another format.
        if (!LONG_DOUBLE_IS_X87) GTEST_SKIP() << "long double is not the 80-bit extended format here";
        // The hardware follows the current rounding mode. Only in round-to-nearest, ties to even,
        // is it a reference for the software.
        ASSERT_EQ(std::fegetround(), FE_TONEAREST);
    }
};

TEST_F(LongDoubleComparison, SpeedShapedOperandsGiveTheHardwaresResults) {
    constexpr int ROUNDS = 200000;  // six operations each
    // 0x41900000 is the single 18.0: exponent 131 - 127 = 4 and significand 1.125.
    const Extended eighteen = single_to_extended(0x41900000);
    const long double eighteen_hw = 18.0L;
    Operands operands(20240611);
    int failures = 0;
    auto started = std::chrono::steady_clock::now();
    // Stops early after 20 failures, so that one broken operation does not flood the output.
    for (int i = 0; i < ROUNDS && failures < 20; ++i) {
        Real6 ra = operands.real6();
        // Independent exponents can lie so far apart that the smaller operand barely counts.
        // Within 30 binary orders, two 40-bit significands can span 70 bits, more than the 64
        // kept, so sums there need real rounding as well as cancellation and carries.
        Real6 rb = i % 2 == 0 ? operands.real6() : operands.real6_near(ra, 30);
        Extended a = to_extended(ra);
        Extended b = to_extended(rb);
        long double a_hw = as_long_double(a);
        long double b_hw = as_long_double(b);

        failures += !same_as_hardware("sum", a, b, outcome_of([&] { return extended_sum(a, b); }), a_hw + b_hw);
        failures += !same_as_hardware("difference", a, b,
                                      outcome_of([&] { return extended_difference(a, b); }), a_hw - b_hw);
        failures += !same_as_hardware("quotient", a, eighteen,
                                      outcome_of([&] { return extended_quotient(a, eighteen); }),
                                      a_hw / eighteen_hw);
        // Division by zero is left out: the hardware gives infinity, which same_as_hardware would
        // take for an overflow.
        if (ra.bytes[0] != 0) {
            failures += !same_as_hardware("quotient", eighteen, a,
                                          outcome_of([&] { return extended_quotient(eighteen, a); }),
                                          eighteen_hw / a_hw);
        }
        // A stored speed step: the exact store rule on the rounded sum.
        failures += !store_matches_rule(as_extended(a_hw + b_hw));
        // Six-byte reals run from 2^-128 to just below 2^127. 140 orders either side of 1
        // therefore also give values that store as zero and values that stop.
        failures += !store_matches_rule(operands.extended(16383 - 140, 16383 + 140));
    }
    // The time covers the whole loop, with drawing operands, the hardware and the checks, so it is
    // an upper figure for the software.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("[ figures  ] %d six-byte-real operations compared in %.3f s (%.0f ns each)\n",
                ROUNDS * 6, seconds, seconds * 1e9 / (ROUNDS * 6.0));
    EXPECT_EQ(failures, 0);
}

TEST_F(LongDoubleComparison, WholeRangeOperandsGiveTheHardwaresResults) {
    constexpr int ROUNDS = 300000;  // three operations each
    Operands operands(77);
    int failures = 0;
    int overflows = 0;  // hardware results that are infinite: the software stops with 205
    int denormals = 0;
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < ROUNDS && failures < 20; ++i) {
        // Exponents 1 to 0x7FFE leave out infinities and NaNs.
        Extended a = operands.extended(1, 0x7FFE);
        // Half the time close in exponent: cancellation, carries, overflow and denormal edges.
        Extended b = i % 2 == 0 ? operands.extended(1, 0x7FFE)
                                : operands.extended(std::max(1, (a.sign_exponent & 0x7FFF) - 70),
                                                    std::min(0x7FFE, (a.sign_exponent & 0x7FFF) + 70));
        if (i % 8 == 1) {  // near the bottom of the normal range
            a.sign_exponent = uint16_t((a.sign_exponent & 0x8000) | operands.in_range(1, 80));
            // The operand may have been drawn as a denormal; with a nonzero exponent it needs its
            // leading bit set to be a normal value.
            a.significand |= UINT64_C(0x8000000000000000);
        }
        long double a_hw = as_long_double(a);
        long double b_hw = as_long_double(b);
        long double results[3] = {a_hw + b_hw, a_hw - b_hw, b.significand != 0 ? a_hw / b_hw : 0.0L};
        failures += !same_as_hardware("sum", a, b, outcome_of([&] { return extended_sum(a, b); }), results[0]);
        failures += !same_as_hardware("difference", a, b,
                                      outcome_of([&] { return extended_difference(a, b); }), results[1]);
        if (b.significand != 0) {
            failures += !same_as_hardware("quotient", a, b,
                                          outcome_of([&] { return extended_quotient(a, b); }), results[2]);
        }
        // These counts only go into the printed line, where they tell how often the edges were
        // reached; no check depends on them.
        for (long double r : results) {
            overflows += std::isinf(r);
            denormals += std::fpclassify(r) == FP_SUBNORMAL;
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("[ figures  ] %d whole-range operations compared in %.3f s (%d overflows, %d denormal results)\n",
                ROUNDS * 3, seconds, overflows, denormals);
    EXPECT_EQ(failures, 0);
}

TEST_F(LongDoubleComparison, RoundToIntegerNearHalvesMatchesNearbyint) {
    constexpr int ROUNDS = 300000;
    Operands operands(4711);
    int failures = 0;
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < ROUNDS && failures < 20; ++i) {
        // n + 1/2, exactly or a few units of the last place either side; a
        // few beyond the 32-bit range.
        int64_t limit = i % 16 == 0 ? (int64_t(1) << 33) : (int64_t(1) << 31) + 2;
        int64_t n = operands.in_range(-limit, limit);
        // Exact: n needs at most 34 bits and the half one more, well within 64.
        long double value = static_cast<long double>(n) + 0.5L;
        // Zero keeps the exact tie, and other values move it by up to three neighbouring long
        // doubles. At most one of the two loops runs, since the first ends at 0.
        int nudge = operands.in_range(-3, 3);
        for (; nudge > 0; --nudge) value = std::nextafter(value, std::numeric_limits<long double>::infinity());
        for (; nudge < 0; ++nudge) value = std::nextafter(value, -std::numeric_limits<long double>::infinity());
        // Every fifth round takes an arbitrary fraction instead, from just under 2^24 down to
        // values far below one half.
        if (i % 5 == 0) value = std::ldexp(static_cast<long double>(operands.bits()), -operands.in_range(40, 140));

        long double nearest = std::nearbyint(value);
        // The range is tested after rounding: 2147483647.5 becomes 2147483648 and does not fit,
        // while -2147483648.5 ties to -2147483648 and does.
        bool fits = nearest >= -2147483648.0L && nearest <= 2147483647.0L;
        Extended x = as_extended(value);
        int stop_code = 0;
        int32_t software = 0;
        try {
            software = round_to_integer(x);
        } catch (const RunErrorStop& stop) {
            stop_code = stop.code;
        }
        // The cast is reached only when the value fits; converting a long double outside the range
        // of int32_t is undefined.
        bool same = fits ? stop_code == 0 && software == static_cast<int32_t>(nearest) : stop_code == 207;
        if (!same) {
            ++failures;
            ADD_FAILURE() << testing::PrintToString(x) << ": nearbyint " << static_cast<double>(nearest)
                          << ", got " << software << " / stop " << stop_code;
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("[ figures  ] %d roundings to integer compared in %.3f s\n", ROUNDS, seconds);
    EXPECT_EQ(failures, 0);
}

}  // namespace

/*
 * Checks the six-byte and extended arithmetic against exact bit patterns: storing, widening,
 * adding, subtracting, dividing, comparing and rounding to an integer. Tables pair operands with
 * expected results, and the equality operators of real6_printing.hpp compare them bit by bit, so
 * the sign of a zero counts. Operations that must fail run inside stop_of, which hands back the
 * error stop for its code and message to be checked. The speed walks chain the functions: widen,
 * add or subtract a step, store, then compare with a limit.
 */
#include "real6/real6.hpp"

#include <gtest/gtest.h>

#include "real6_printing.hpp"
#include "run_error_stop.hpp"
#include "state/state.hpp"

namespace {

// The leading bit is explicit in this format, so a power of two has just this bit set. TOP + 1 is
// the next value up: with exponent 0x3FFF it is 1 + 2^-63.
constexpr uint64_t TOP = UINT64_C(0x8000000000000000);  // significand of a power of two

constexpr Extended ONE = {0x3FFF, TOP};
// Exponent 0x4003 is 4 above the bias 0x3FFF, and 0x9000000000000000 stands for 1.125, so the
// value is 1.125 * 16.
constexpr Extended EIGHTEEN = {0x4003, 0x9000000000000000};
// (2 - 2^-63) * 2^16383. Its significand is odd, so a tie just above it rounds up and overflows.
constexpr Extended LARGEST = {0x7FFE, 0xFFFFFFFFFFFFFFFF};
constexpr Extended SMALLEST_NORMAL = {0x0001, TOP};
// Exponent 0x7FFF marks infinities and NaNs; with only the leading bit set it is infinity, and a
// further bit makes it a NaN.
constexpr Extended INFINITY_PLUS = {0x7FFF, TOP};
constexpr Extended QUIET_NAN = {0x7FFF, 0xC000000000000000};
// Six-byte reals are compared over all their bytes, so a stored zero has to be zero in its sign
// and significand bytes too.
constexpr Real6 ZERO_BYTES = {{0, 0, 0, 0, 0, 0}};

// Speeds reached from 1.0 by steps of 0.1, each step rounded on store.
constexpr Real6 AFTER_169_UP = {{0x85, 0x44, 0x33, 0x33, 0x33, 0x0F}};   // 17.900000000488944
// Byte 0x85 means 2^(133 - 129) = 16 and the top byte 0x10 adds 0.125, which makes 18. The low
// byte 0x11 adds 17 * 2^-35, about 4.9e-10.
constexpr Real6 AFTER_170_UP = {{0x85, 0x11, 0x00, 0x00, 0x00, 0x10}};   // 18.000000000494765
constexpr Real6 AFTER_9991_UP = {{0x8A, 0x2F, 0x60, 0x66, 0x06, 0x7A}};  // 1000.0999985178933
constexpr Real6 AFTER_9_DOWN = {{0x7D, 0xC3, 0xCC, 0xCC, 0xCC, 0x4C}};   // 0.0999999999988859

struct StoreCase {
    const char* what;
    Extended in;
    Real6 out;
};

// A store keeps the top 40 significand bits and rounds on the lower 24. In 0x8000000000800000
// those are 0x800000, exactly half, so the last kept bit goes up and byte 1 becomes 0x01. The two
// ends of the range differ: a value below 2^-128 becomes zero even if rounding would have lifted
// it to 2^-128, while a carry at the top counts as overflow.
const StoreCase STORE_CASES[] = {
    {"1 + 2^-40, exactly half: away from zero", {0x3FFF, 0x8000000000800000}, {{0x81, 0x01, 0, 0, 0, 0x00}}},
    {"-(1 + 2^-40)", {0xBFFF, 0x8000000000800000}, {{0x81, 0x01, 0, 0, 0, 0x80}}},
    {"1 + 2^-40 - 2^-63, just below half", {0x3FFF, 0x80000000007FFFFF}, {{0x81, 0, 0, 0, 0, 0}}},
    {"2 - 2^-40, carry into the exponent", {0x3FFF, 0xFFFFFFFFFF800000}, {{0x82, 0, 0, 0, 0, 0}}},
    {"2^-128, the smallest", {0x3F7F, TOP}, {{0x01, 0, 0, 0, 0, 0}}},
    {"2^-129", {0x3F7E, TOP}, ZERO_BYTES},
    {"2^-128 * (1 - 2^-41), not lifted", {0x3F7E, 0xFFFFFFFFFF800000}, ZERO_BYTES},
    {"-2^-129, positive zero", {0xBF7E, TOP}, ZERO_BYTES},
    {"(2 - 2^-39) * 2^126, the largest", {0x407D, 0xFFFFFFFFFF000000}, {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}}},
    {"+0", {0x0000, 0}, ZERO_BYTES},
    {"-0", {0x8000, 0}, ZERO_BYTES},
    {"a denormal", {0x0000, 0x4000000000000000}, ZERO_BYTES},
    {"0.1 rounded to 64 bits", {0x3FFB, 0xCCCCCCCCCCCCCCCD}, SPEED_STEP},
    {"1000", {0x4008, 0xFA00000000000000}, SPEED_MAX},
    {"-1", {0xBFFF, TOP}, {{0x81, 0, 0, 0, 0, 0x80}}},
};

TEST(Real6, StoreRoundsHalfAwayFromZero) {
    for (const StoreCase& c : STORE_CASES) {
        EXPECT_EQ(from_extended(c.in), c.out) << c.what;
    }
}

TEST(Real6, StoreOutOfRangeStopsWithError205) {
    // Infinity and NaN have no six-byte form and stop with the same code as finite values that are
    // too large.
    const Extended too_large[] = {
        {0x407E, TOP},                 // 2^127
        {0x407D, 0xFFFFFFFFFF800000},  // (2 - 2^-40) * 2^126 rounds up to 2^127
        {0xC07E, TOP},                 // -2^127
        LARGEST,
        INFINITY_PLUS,
        QUIET_NAN,
    };
    for (const Extended& x : too_large) {
        RunErrorStop stop = stop_of([&] { from_extended(x); });
        EXPECT_EQ(stop.code, 205) << testing::PrintToString(x);
        // The whole message is compared, its closing carriage return and line feed included.
        EXPECT_EQ(stop.message, "Runtime error 205 at 12AB:0C3F.\r\n");
    }
}

struct WidenCase {
    Real6 in;
    Extended out;
};

// Nothing is rounded, since 40 significant bits fit into 64. The exponent moves by 0x3FFF - 0x81 =
// 0x3F7E: byte 0x7D gives 0x3FFB. The top bit of the last byte is the sign, and the explicit
// leading bit takes its place in the significand.
TEST(Real6, WideningIsExact) {
    const WidenCase cases[] = {
        {{{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}, {0x0000, 0}},  // exponent 0 is +0 whatever follows
        {SPEED_START, ONE},
        {SPEED_STEP, {0x3FFB, 0xCCCCCCCCCD000000}},
        {SPEED_MAX, {0x4008, 0xFA00000000000000}},
        {{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}}, {0x407D, 0xFFFFFFFFFF000000}},
        {{{0x01, 0x00, 0x00, 0x00, 0x00, 0x80}}, {0xBF7F, TOP}},
        {{{0x81, 0x01, 0x00, 0x00, 0x00, 0x80}}, {0xBFFF, 0x8000000001000000}},
        {AFTER_9_DOWN, {0x3FFB, 0xCCCCCCCCC3000000}},
    };
    for (const WidenCase& c : cases) {
        EXPECT_EQ(to_extended(c.in), c.out) << testing::PrintToString(c.in);
        // A zero with leftover bytes is left out of the way back, because it is stored as six zero
        // bytes and would not match its input.
        if (c.in.bytes[0] != 0) {
            EXPECT_EQ(from_extended(c.out), c.in) << "stored back";
        }
    }
}

TEST(Real6, SingleWideningIsExact) {
    // Denormal singles become normal extended values, because the wider exponent reaches them: 3 *
    // 2^-149 is 1.5 * 2^-148, so the exponent is 0x3FFF - 148 = 0x3F6B. Unlike a six-byte store,
    // this widening keeps the sign of -0.
    const struct {
        uint32_t bits;
        Extended out;
    } cases[] = {
        {TICKS_PER_SECOND, EIGHTEEN},
        {0x3F800000, ONE},
        {0xBDCCCCCD, {0xBFFB, 0xCCCCCD0000000000}},  // -0.1f
        {0x7F7FFFFF, {0x407E, 0xFFFFFF0000000000}},  // the largest single
        {0x00400000, {0x3F80, TOP}},                 // denormal 2^-127
        {0x00000001, {0x3F6A, TOP}},                 // denormal 2^-149
        {0x00000003, {0x3F6B, 0xC000000000000000}},  // denormal 3 * 2^-149
        {0x80000000, {0x8000, 0}},
        {0x7F800000, INFINITY_PLUS},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(single_to_extended(c.bits), c.out) << std::hex << c.bits;
    }
}

// ---- The speed's walks ---------------------------------------------------

TEST(SpeedWalk, StepsUpFromOneReach18After170AndTheTopAfter9991) {
    Real6 walked = SPEED_START;
    for (int step = 1; step <= 9991; ++step) {
        // Each sum is stored back into six bytes before the next step, so the rounding errors add
        // up and belong to the expected result. Without these stores, 170 steps of
        // 0.100000000000022737 would end near 18.0000000000039, not at 18.000000000494765.
        walked = from_extended(extended_sum(to_extended(walked), to_extended(SPEED_STEP)));
        // Steps 169 and 170 lie either side of 18. A small change in how the sum or the store
        // rounds could move the crossing to another step.
        if (step == 169) {
            EXPECT_EQ(walked, AFTER_169_UP);
            EXPECT_TRUE(is_less(to_extended(walked), EIGHTEEN));
        }
        if (step == 170) {
            EXPECT_EQ(walked, AFTER_170_UP);
            EXPECT_FALSE(is_less(to_extended(walked), EIGHTEEN));
        }
    }
    // The end value is about 1000.0999985. One step less is about 999.9999985, still below 1000,
    // which is why the top takes 9991 steps and not 9990.
    EXPECT_EQ(walked, AFTER_9991_UP);
    EXPECT_FALSE(is_less(to_extended(walked), to_extended(SPEED_MAX)));
}

TEST(SpeedWalk, StepsDownFromOneStopBelowTheMinimumAfter9) {
    Real6 walked = SPEED_START;
    for (int step = 1; step <= 9; ++step) {
        // The minimum is tested before each step, so the ninth is still taken from about 0.2. It
        // lands a little below 0.1, because the stored step is slightly larger than 0.1.
        EXPECT_TRUE(is_less(to_extended(SPEED_MIN), to_extended(walked))) << "step " << step;
        walked = from_extended(extended_difference(to_extended(walked), to_extended(SPEED_STEP)));
    }
    EXPECT_EQ(walked, AFTER_9_DOWN);
    EXPECT_FALSE(is_less(to_extended(SPEED_MIN), to_extended(walked)));
}

// ---- Rounding to an integer ----------------------------------------------

TEST(Real6, RoundToIntegerTiesToEven) {
    // Ties go to the even neighbour on both sides of zero: 2.5 gives 2, 3.5 gives 4 and -2.5 gives
    // -2. The neighbours of 0.5 and 1.5 in the last place show that a single low bit decides.
    // -2147483648.5 lies outside int32_t but rounds to its lowest value, so it is accepted.
    const struct {
        Extended in;
        int32_t out;
    } cases[] = {
        {{0x4000, 0xA000000000000000}, 2},            // 2.5
        {{0x4000, 0xE000000000000000}, 4},            // 3.5
        {{0xC000, 0xA000000000000000}, -2},           // -2.5
        {{0xC000, 0xE000000000000000}, -4},           // -3.5
        {{0x3FFE, TOP}, 0},                           // 0.5
        {{0xBFFE, TOP}, 0},                           // -0.5
        {{0x3FFF, 0xC000000000000000}, 2},            // 1.5
        {{0x3FFE, 0x8000000000000001}, 1},            // just above 0.5
        {{0x3FFF, 0xBFFFFFFFFFFFFFFF}, 1},            // just below 1.5
        {{0x3FFD, 0xFFFFFFFFFFFFFFFF}, 0},            // just below 0.5
        {{0x401D, 0xFFFFFFFE80000000}, 2147483647},   // 2147483647.25
        {{0xC01E, 0x8000000080000000}, -2147483647 - 1},  // -2147483648.5, tie to even
        {{0x0000, 1}, 0},                             // smallest denormal
        {{0x8000, 0}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_to_integer(c.in), c.out) << testing::PrintToString(c.in);
    }
}

TEST(Real6, RoundToIntegerOfTheGeneratorsQuotients) {
    EXPECT_EQ(round_to_integer(extended_quotient(EIGHTEEN, to_extended(SPEED_START))), 18);
    Extended per_tick = extended_quotient(EIGHTEEN, to_extended(AFTER_9_DOWN));
    // Checks the quotient's bits before it is rounded, since the integer 180 would hide a small
    // error. The extra parentheses keep the commas in the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(per_tick, (Extended{0x4006, 0xB4000000089D0000}));  // 180.00000000200544
    EXPECT_EQ(round_to_integer(per_tick), 180);
    Extended burst = extended_quotient(to_extended(AFTER_9991_UP), EIGHTEEN);
    EXPECT_EQ(burst, (Extended{0x4004, 0xDE3E93E3B8000000}));
    // 1000.0999985 / 18 is about 55.56, which rounds up.
    EXPECT_EQ(round_to_integer(burst), 56);
}

TEST(Real6, RoundToIntegerOutsideInt32StopsWithError207) {
    // The range applies to the rounded value: 2147483647.25 is accepted in the test above, while
    // 2147483647.5 ties to 2147483648 and stops. 2^63 and -2^64 would not fit a signed 64-bit
    // integer either, so they must be caught before a conversion through one.
    const Extended outside[] = {
        {0x401D, 0xFFFFFFFF00000000},  // 2147483647.5 ties to 2147483648
        {0x401E, TOP},                 // 2^31
        {0xC01E, 0x8000000100000000},  // -2147483649
        {0x403E, TOP},                 // 2^63
        {0xC03F, TOP},                 // -2^64
        LARGEST,
        INFINITY_PLUS,
        QUIET_NAN,
    };
    for (const Extended& x : outside) {
        RunErrorStop stop = stop_of([&] { round_to_integer(x); });
        EXPECT_EQ(stop.code, 207) << testing::PrintToString(x);
        EXPECT_EQ(stop.message, "Runtime error 207 at 12AB:0C3F.\r\n");
    }
}

// ---- Arithmetic ----------------------------------------------------------

enum Operation { SUM, DIFFERENCE, QUOTIENT };

struct ArithmeticCase {
    const char* what;
    Extended a;
    Operation operation;
    Extended b;
    Extended result;
};

// Lets a table name its operation as data. The value returned after the switch is reached only for
// a number that is no enumerator.
Extended apply(Operation operation, Extended a, Extended b) {
    switch (operation) {
        case SUM: return extended_sum(a, b);
        case DIFFERENCE: return extended_difference(a, b);
        case QUOTIENT: return extended_quotient(a, b);
    }
    return Extended{};
}

// Above 1 the unit is 2^-63, so adding 2^-64 is a tie: TOP is even and stays, TOP + 1 is odd and
// goes to TOP + 2. Below 1 the unit is 2^-64, so 1 - 2^-64 is exact and 1 - 2^-65 is the tie. The
// cases with 2^-127 and 2^-128 need the bits shifted out of the smaller operand to be remembered,
// because they alone break the tie. Denormal results must be rounded once, at their own last
// place.
const ArithmeticCase ARITHMETIC_CASES[] = {
    {"1 + 2^-64: tie, to even below", ONE, SUM, {0x3FBF, TOP}, ONE},
    {"(1 + 2^-63) + 2^-64: tie, to even above", {0x3FFF, TOP + 1}, SUM, {0x3FBF, TOP}, {0x3FFF, TOP + 2}},
    {"1 + (2^-64 + 2^-100): above half", ONE, SUM, {0x3FBF, 0x8000000008000000}, {0x3FFF, TOP + 1}},
    {"1 - 2^-65: tie, to even above", ONE, DIFFERENCE, {0x3FBE, TOP}, ONE},
    {"1 + (2^-64 + 2^-127): above half by the lowest bit only", ONE, SUM, {0x3FBF, TOP + 1}, {0x3FFF, TOP + 1}},
    {"1 - (2^-65 + 2^-128): below the tie by the lowest bit only", ONE, DIFFERENCE, {0x3FBE, TOP + 1}, {0x3FFE, 0xFFFFFFFFFFFFFFFF}},
    {"1 - 2^-64: exact", ONE, DIFFERENCE, {0x3FBF, TOP}, {0x3FFE, 0xFFFFFFFFFFFFFFFF}},
    {"1 - 3 * 2^-66: below 1 - 2^-64 and a half", ONE, DIFFERENCE, {0x3FBE, 0xC000000000000000}, {0x3FFE, 0xFFFFFFFFFFFFFFFF}},
    {"(1 + 2^-63) - 1: cancellation", {0x3FFF, TOP + 1}, DIFFERENCE, ONE, {0x3FC0, TOP}},
    {"2^100 + 2^-100", {0x4063, TOP}, SUM, {0x3F9B, TOP}, {0x4063, TOP}},
    {"2^100 - 2^-100", {0x4063, TOP}, DIFFERENCE, {0x3F9B, TOP}, {0x4063, TOP}},
    {"1 - 1 is +0", ONE, DIFFERENCE, ONE, {0x0000, 0}},
    {"-1 + 1 is +0", {0xBFFF, TOP}, SUM, ONE, {0x0000, 0}},
    {"-0 + -0", {0x8000, 0}, SUM, {0x8000, 0}, {0x8000, 0}},
    {"-0 - +0", {0x8000, 0}, DIFFERENCE, {0x0000, 0}, {0x8000, 0}},
    {"+0 - +0", {0x0000, 0}, DIFFERENCE, {0x0000, 0}, {0x0000, 0}},
    {"0 - 18", {0x0000, 0}, DIFFERENCE, EIGHTEEN, {0xC003, 0x9000000000000000}},
    {"smallest normal - 2^-16383: a denormal", SMALLEST_NORMAL, DIFFERENCE, {0x0000, 0x4000000000000000}, {0x0000, 0x4000000000000000}},
    {"two denormals carry into the normal range", {0x0000, 0x4000000000000000}, SUM, {0x0000, 0x4000000000000000}, SMALLEST_NORMAL},
    {"infinity + 1", INFINITY_PLUS, SUM, ONE, INFINITY_PLUS},
    {"1/3", ONE, QUOTIENT, {0x4000, 0xC000000000000000}, {0x3FFD, 0xAAAAAAAAAAAAAAAB}},
    {"2/3", {0x4000, TOP}, QUOTIENT, {0x4000, 0xC000000000000000}, {0x3FFE, 0xAAAAAAAAAAAAAAAB}},
    {"-1/3", {0xBFFF, TOP}, QUOTIENT, {0x4000, 0xC000000000000000}, {0xBFFD, 0xAAAAAAAAAAAAAAAB}},
    {"1/18", ONE, QUOTIENT, EIGHTEEN, {0x3FFA, 0xE38E38E38E38E38E}},
    {"18/1", EIGHTEEN, QUOTIENT, ONE, EIGHTEEN},
    {"-0/18", {0x8000, 0}, QUOTIENT, EIGHTEEN, {0x8000, 0}},
    {"1/-infinity", ONE, QUOTIENT, {0xFFFF, TOP}, {0x8000, 0}},
    {"smallest normal / 2: a denormal", SMALLEST_NORMAL, QUOTIENT, {0x4000, TOP}, {0x0000, 0x4000000000000000}},
    {"smallest denormal / 2: tie, to even zero", {0x0000, 1}, QUOTIENT, {0x4000, TOP}, {0x0000, 0}},
    {"3 denormal units / 2: tie, to even 2", {0x0000, 3}, QUOTIENT, {0x4000, TOP}, {0x0000, 2}},
    {"(2 - 2^-63) * 2^-16382 / 2: a tie rounds up to the smallest normal", {0x0001, 0xFFFFFFFFFFFFFFFF}, QUOTIENT, {0x4000, TOP}, SMALLEST_NORMAL},
};

TEST(Extended, ArithmeticRoundsOnceToNearestEven) {
    for (const ArithmeticCase& c : ARITHMETIC_CASES) {
        EXPECT_EQ(apply(c.operation, c.a, c.b), c.result) << c.what;
    }
}

TEST(Extended, FailedOperationsStopWithTheirErrorNumbers) {
    // Overflow stops with 205, a nonzero value divided by zero with 200, and operations without a
    // meaningful result with 207. 0 / 0 belongs to the last group, so a zero divisor alone does
    // not settle the code. An infinite operand is not an error in itself: the table above has
    // infinity + 1 returning infinity.
    const struct {
        const char* what;
        Extended a;
        Operation operation;
        Extended b;
        int code;
    } cases[] = {
        {"largest + largest", LARGEST, SUM, LARGEST, 205},
        {"largest + half its last unit: tie to even rounds up", LARGEST, SUM, {0x7FBE, TOP}, 205},
        {"-largest - largest", {0xFFFE, 0xFFFFFFFFFFFFFFFF}, DIFFERENCE, LARGEST, 205},
        {"largest / 0.5", LARGEST, QUOTIENT, {0x3FFE, TOP}, 205},
        {"1 / smallest denormal", ONE, QUOTIENT, {0x0000, 1}, 205},
        {"1 / 0", ONE, QUOTIENT, {0x0000, 0}, 200},
        {"-18 / -0", {0xC003, 0x9000000000000000}, QUOTIENT, {0x8000, 0}, 200},
        {"0 / 0", {0x0000, 0}, QUOTIENT, {0x0000, 0}, 207},
        {"infinity - infinity", INFINITY_PLUS, DIFFERENCE, INFINITY_PLUS, 207},
        {"infinity / infinity", INFINITY_PLUS, QUOTIENT, INFINITY_PLUS, 207},
        {"NaN + 1", QUIET_NAN, SUM, ONE, 207},
    };
    for (const auto& c : cases) {
        RunErrorStop stop = stop_of([&] { apply(c.operation, c.a, c.b); });
        EXPECT_EQ(stop.code, c.code) << c.what;
    }
    RunErrorStop stop = stop_of([] { extended_quotient(ONE, Extended{0x0000, 0}); });
    EXPECT_EQ(stop.message, "Runtime error 200 at 12AB:0C3F.\r\n");
}

TEST(Extended, IsLessComparesValues) {
    // Bit patterns cannot simply be compared as numbers: the two zeros are equal despite different
    // signs, and between negative values the larger magnitude is the smaller value, as in -2 < -1.
    // Denormals lie between zero and the smallest normal, and each infinity lies beyond the
    // largest finite value of its sign.
    const struct {
        Extended a;
        Extended b;
        bool less;
    } cases[] = {
        {{0x0000, 0}, {0x8000, 0}, false},  // +0 and -0 are equal
        {{0x8000, 0}, {0x0000, 0}, false},
        {{0xBFFF, TOP}, {0x0000, 0}, true},
        {{0x0000, 0}, {0x0000, 1}, true},  // zero below the smallest denormal
        {{0x0000, 0x7FFFFFFFFFFFFFFF}, SMALLEST_NORMAL, true},  // the largest denormal
        {ONE, {0x3FFF, TOP + 1}, true},
        {{0x3FFF, TOP + 1}, ONE, false},
        {ONE, ONE, false},
        {{0xC000, TOP}, {0xBFFF, TOP}, true},  // -2 < -1
        {{0xBFFF, TOP}, {0xC000, TOP}, false},
        {{0xBFFF, TOP}, ONE, true},
        {to_extended(AFTER_169_UP), EIGHTEEN, true},
        {to_extended(AFTER_170_UP), EIGHTEEN, false},
        {EIGHTEEN, to_extended(AFTER_170_UP), true},
        {LARGEST, INFINITY_PLUS, true},
        {{0xFFFF, TOP}, {0xFFFE, 0xFFFFFFFFFFFFFFFF}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_less(c.a, c.b), c.less)
            << testing::PrintToString(c.a) << " < " << testing::PrintToString(c.b);
    }
    // A NaN has no place in the order. Where the built-in < would quietly give false, this
    // comparison stops with 207.
    EXPECT_EQ(stop_of([] { is_less(QUIET_NAN, ONE); }).code, 207);
}

}  // namespace

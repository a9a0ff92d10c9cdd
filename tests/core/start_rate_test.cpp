/*
 * Checks how a word such as "18.0" becomes a key and a number of presses counted from 1.0, one
 * press being a tenth. Two tables fix the accepted words at the edges of the range and the fault
 * of each kind of refused word. A sweep then walks the whole range and compares each rate with the
 * one before it, which catches gaps that the tables would miss.
 */
#include "platform/core/start_rate.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// key and count are both 0 for "1.0" and for a refused word alike, so fault has to be read first
// to tell them apart.
struct Case {
    const char* rate;
    RateFault fault;
    char key;
    int count;
};

TEST(StartRate, RatesOnTheGridAreTheirPressesFromOne) {
    // The count is the distance from 1.0 in tenths: "18.0" is 180 tenths, 180 - 10 = 170 presses
    // of '+'; "0.1" is 1 tenth, 9 presses of '-'.
    const Case cases[] = {
        {"1.0", RateFault::NONE, 0, 0},
        {"1.1", RateFault::NONE, '+', 1},
        {"0.9", RateFault::NONE, '-', 1},
        {"0.1", RateFault::NONE, '-', 9},  // the lowest
        {"17.9", RateFault::NONE, '+', 169},
        {"18.0", RateFault::NONE, '+', 170},  // the first of the burst range
        {"500.0", RateFault::NONE, '+', 4990},
        {"999.9", RateFault::NONE, '+', 9989},
        {"1000.0", RateFault::NONE, '+', 9990},
        {"1000.1", RateFault::NONE, '+', 9991},  // the highest
        {"0.5", RateFault::NONE, '-', 5},        // "0." is no leading zero
    };
    for (const Case& c : cases) {
        const StartPresses p = start_presses(c.rate);
        EXPECT_EQ(p.fault, c.fault) << c.rate;
        EXPECT_EQ(p.key, c.key) << c.rate;
        EXPECT_EQ(p.count, c.count) << c.rate;
    }
}

TEST(StartRate, EveryOtherWordIsRefusedWithItsFault) {
    // The form is judged before the size: "0.05" lies below the lowest rate and "0" is no rate
    // either, yet they are refused for their decimals.
    const Case cases[] = {
        {"", RateFault::EMPTY, 0, 0},
        {"abc", RateFault::NOT_A_RATE, 0, 0},
        {"+1.0", RateFault::NOT_A_RATE, 0, 0},
        {"-1.0", RateFault::NOT_A_RATE, 0, 0},
        {" 1.0", RateFault::NOT_A_RATE, 0, 0},  // the status's blank in front
        {"1.0 ", RateFault::NOT_A_RATE, 0, 0},
        {".5", RateFault::NOT_A_RATE, 0, 0},
        {".", RateFault::NOT_A_RATE, 0, 0},
        {"1,0", RateFault::NOT_A_RATE, 0, 0},
        {"1.0.0", RateFault::NOT_A_RATE, 0, 0},
        {"1e3", RateFault::NOT_A_RATE, 0, 0},
        {"1.x", RateFault::NOT_A_RATE, 0, 0},
        {"1", RateFault::NO_DECIMAL, 0, 0},
        {"18.", RateFault::NO_DECIMAL, 0, 0},
        {"0", RateFault::NO_DECIMAL, 0, 0},
        {"01.0", RateFault::LEADING_ZERO, 0, 0},
        {"00.5", RateFault::LEADING_ZERO, 0, 0},
        {"0018.0", RateFault::LEADING_ZERO, 0, 0},
        {"1.05", RateFault::TOO_MANY_DECIMALS, 0, 0},
        {"0.05", RateFault::TOO_MANY_DECIMALS, 0, 0},
        {"1.00", RateFault::TOO_MANY_DECIMALS, 0,
         0},  // on the grid, but not as the status shows it
        {"1000.10", RateFault::TOO_MANY_DECIMALS, 0, 0},
        {"0.0", RateFault::OUT_OF_RANGE, 0, 0},
        {"1000.2", RateFault::OUT_OF_RANGE, 0, 0},
        {"1001.0", RateFault::OUT_OF_RANGE, 0, 0},
        {"5000.0", RateFault::OUT_OF_RANGE, 0, 0},
        {"99999999999999999999999.0", RateFault::OUT_OF_RANGE, 0, 0},  // no overflow on the way
        {"18446744073709551617.0", RateFault::OUT_OF_RANGE, 0, 0},  // 2^64 + 1: 1.0 once wrapped
        {"1844674407370955162.5", RateFault::OUT_OF_RANGE, 0, 0},   // its tenths wrap to 0.9
    };
    for (const Case& c : cases) {
        const StartPresses p = start_presses(c.rate);
        EXPECT_EQ(p.fault, c.fault) << '"' << c.rate << '"';
        EXPECT_EQ(p.key, 0) << '"' << c.rate << '"';
        EXPECT_EQ(p.count, 0) << '"' << c.rate << '"';
    }
}

// Every tenth from 0.1 to 1000.1, written as the status shows it, is one
// press away from its neighbours: no tenth is skipped or reached twice.
TEST(StartRate, NeighbouringTenthsAreOnePressApart) {
    int previous = -10;  // 0.0, one press below 0.1
    for (int whole = 0; whole <= 1000; ++whole) {
        for (int decimal = 0; decimal <= 9; ++decimal) {
            // 0.0 is out of range, so the sweep starts at 0.1, which has to give -9.
            if (whole == 0 && decimal == 0) continue;
            if (whole == 1000 && decimal > 1) break;
            // Built from two integers, so the text has exactly one decimal and no floating-point
            // rounding can disturb it.
            const std::string rate = std::to_string(whole) + "." + std::to_string(decimal);
            const StartPresses p = start_presses(rate);
            ASSERT_EQ(p.fault, RateFault::NONE) << rate;
            // Puts both keys on one scale through zero: 0.9 is -1, 1.0 is 0 and 1.1 is 1.
            const int signed_presses = p.key == '-' ? -p.count : p.count;
            ASSERT_TRUE(p.key == '+' || p.key == '-' || (p.key == 0 && p.count == 0)) << rate;
            ASSERT_EQ(signed_presses, previous + 1) << rate;
            previous = signed_presses;
        }
    }
    // Shows that the sweep ran to its end: 1000.1 is 10001 tenths, 9991 above 1.0.
    EXPECT_EQ(previous, 9991);
}

}  // namespace

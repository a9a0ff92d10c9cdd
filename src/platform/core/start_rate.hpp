// The rate of --speed=RATE and the presses that stand for it. The program
// never takes a rate as a number: it starts as if "+" (or "-") had been
// pressed so many times right after start-up, so that it holds exactly the
// speed, burst window and window tick that those presses leave, and no value
// that the keys cannot reach.
//
// RATE is written as the status shows it, without the blank in front: one or
// more digits, a point and one decimal ("0.1", "18.0", "1000.1"), on the grid
// of 0.1 steps from 0.1 to 1000.1. The only leading zero is the one of "0.x".
#pragma once

#include <string_view>

#include "platform/core/platform_core.hpp"

enum class RateFault {
    NONE,
    EMPTY,              // ""
    NOT_A_RATE,         // anything but digits, one point and a decimal: "abc", "+1.0", " 1.0", ".5"
    NO_DECIMAL,         // "1", "18.": the status always shows one
    LEADING_ZERO,       // "01.0", "00.5": the status shows none
    TOO_MANY_DECIMALS,  // "1.05", "0.05", "1.00": the rate moves in steps of 0.1
    OUT_OF_RANGE,       // "0.0", "1000.2", "5000.0"
};

/// The presses that reach RATE from the start value 1.0.
struct StartPresses {
    RateFault fault;  // NONE unless RATE is refused; the presses are then none
    char key;         // '+' above 1.0, '-' below it, 0 at 1.0 itself
    int count;        // the 0.1 steps between 1.0 and RATE: 170 for 18.0, 9 for 0.1
};

/// Reads RATE; the first fault found, in the order of RateFault.
StartPresses start_presses(std::string_view rate);

/// Why RATE was refused, for "--speed=RATE: <reason>"; ASCII, no line feed.
const char* rate_fault_reason(RateFault fault);

/*
 * Turns the text of a rate into a key and a number of presses, working in whole tenths so that no
 * floating point rounding can creep in. The text is split at its first point, its form is checked,
 * and only then is it converted and measured against the start value. A refusal carries no
 * presses, and its fault can be put into words by the reason function.
 */
#include "platform/core/start_rate.hpp"

#include <cstdint>

// Tenths of a pulse per second: the grid the keys move on.
constexpr int64_t START_TENTHS = 10;       // 1.0
constexpr int64_t LOWEST_TENTHS = 1;       // 0.1
constexpr int64_t HIGHEST_TENTHS = 10001;  // 1000.1

// True for empty text as well, so the caller tests for an empty whole part itself and lets empty
// decimals through to the NO_DECIMAL check.
static bool all_digits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

static StartPresses refused(RateFault fault) { return {fault, 0, 0}; }

StartPresses start_presses(std::string_view rate) {
    if (rate.empty()) return refused(RateFault::EMPTY);
    const size_t point = rate.find('.');
    // Cut by hand: substr can throw, and the program calls nothing that does.
    const bool has_point = point != std::string_view::npos;
    const std::string_view whole(rate.data(), has_point ? point : rate.size());
    const std::string_view decimals =
        has_point ? std::string_view(rate.data() + point + 1, rate.size() - point - 1)
                  : std::string_view();
    // A second point ends up in the decimals and fails here: "1.0.0" leaves "0.0" after the first
    // point.
    if (whole.empty() || !all_digits(whole) || !all_digits(decimals))
        return refused(RateFault::NOT_A_RATE);
    // Both "18" and "18." arrive here with empty decimals.
    if (decimals.empty()) return refused(RateFault::NO_DECIMAL);
    if (whole.size() > 1 && whole[0] == '0') return refused(RateFault::LEADING_ZERO);
    if (decimals.size() > 1) return refused(RateFault::TOO_MANY_DECIMALS);
    int64_t tenths = 0;
    for (char digit : whole) {
        tenths = tenths * 10 + (digit - '0');
        // The digits before the point may be of any number, so the bound is tested after each one;
        // tenths is at most 10001 when it is next multiplied.
        if (tenths > HIGHEST_TENTHS)
            return refused(RateFault::OUT_OF_RANGE);  // before it could overflow
    }
    tenths = tenths * 10 + (decimals[0] - '0');
    if (tenths < LOWEST_TENTHS || tenths > HIGHEST_TENTHS) return refused(RateFault::OUT_OF_RANGE);
    if (tenths == START_TENTHS) return {RateFault::NONE, 0, 0};
    // "18.0" gives 180 tenths, so 180 - 10 = 170 presses of '+'; "0.1" gives 1, so 9 of '-'.
    if (tenths > START_TENTHS) return {RateFault::NONE, '+', int(tenths - START_TENTHS)};
    return {RateFault::NONE, '-', int(START_TENTHS - tenths)};
}

const char* rate_fault_reason(RateFault fault) {
    switch (fault) {
        case RateFault::NONE:
            return "";
        case RateFault::EMPTY:
            return "no rate given";
        case RateFault::NOT_A_RATE:
            return "not a rate: write it as the status shows it, such as 18.0";
        case RateFault::NO_DECIMAL:
            return "one decimal is wanted, as the status shows it: 18.0, not 18";
        case RateFault::LEADING_ZERO:
            return "no leading zero, as the status shows it: 1.0, not 01.0";
        case RateFault::TOO_MANY_DECIMALS:
            return "one decimal only: the rate moves in steps of 0.1";
        case RateFault::OUT_OF_RANGE:
            return "out of range: the rate goes from 0.1 to 1000.1";
    }
    return "";
}

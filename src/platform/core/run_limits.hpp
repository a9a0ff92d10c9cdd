// The limits of a run that ends by itself, as plain data: --count=N pulses,
// --duration=SECONDS after tick 0, and the line --summary writes at the end.
//
// N is digits only, from 1 to 2^63 - 1. SECONDS is digits with an optional
// point and fraction (at most nine decimals: nanoseconds), above 0 and at
// most 10^9. Neither takes a sign, blanks or an exponent. Leading zeros are
// only zeros: "007" is 7.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/core/platform_core.hpp"

constexpr uint64_t COUNT_LIMIT_MAX = UINT64_C(9223372036854775807);  // 2^63 - 1
constexpr int64_t DURATION_LIMIT_MAX_SECONDS = 1000000000;          // 10^9
constexpr int DURATION_DECIMALS_MAX = 9;

enum class LimitFault {
    NONE,
    EMPTY,              // ""
    NOT_A_NUMBER,       // anything but the digits it takes: "-1", "+5", "1e3", " 5", "0x10", ".5", "5."
    NOT_WHOLE,          // a point in a count: "1.5", "10.0"
    TOO_MANY_DECIMALS,  // SECONDS finer than a nanosecond: "0.0000000001"
    ZERO,               // "0", "000", "0.0"
    TOO_LARGE,          // past 2^63 - 1 pulses, past 10^9 seconds
};

struct CountLimit {
    LimitFault fault;
    uint64_t pulses;  // 0 when refused
};

/// Reads N of --count=N; the first fault found, in the order of LimitFault.
CountLimit read_count(std::string_view n);

struct DurationLimit {
    LimitFault fault;
    // The first tick whose start lies at or after SECONDS: the run is ticks 0
    // to end_tick - 1, and ends at end_tick's edge. 0 when refused.
    int64_t end_tick;
};

/// Reads SECONDS of --duration=SECONDS; the first fault found, in the order of LimitFault.
DurationLimit read_duration(std::string_view seconds);

/// Why N was refused, for "--count=N: <reason>"; ASCII, no line feed.
const char* count_fault_reason(LimitFault fault);
/// Why SECONDS was refused, for "--duration=SECONDS: <reason>"; ASCII, no line feed.
const char* duration_fault_reason(LimitFault fault);

/// Room for the longest summary line with a rate shown of up to 16 characters.
constexpr size_t SUMMARY_CAPACITY = 128;

/// The summary of a run of `pulses` pulses over the ticks 0 to `ticks` - 1,
/// `ticks` * 65536 / 1193182 seconds: "1000 pulses in 54.92 s, 18.2065 a
/// second (the rate shown: 18.0)". The seconds to the hundredth, cut (the
/// run lasted at least that long), and the rate achieved to the
/// ten-thousandth, rounded half up; "1 pulse"; without
/// a tick there is no rate: "0 pulses in 0.00 s (the rate shown: 1.0)".
/// `rate_shown` is the status's speed field without its blanks in front;
/// empty when the status was never shown, and the parenthesis is left out.
/// No line feed, NUL-terminated, cut to `capacity` - 1 bytes; returns the length.
size_t summary_text(uint64_t pulses, int64_t ticks, std::string_view rate_shown, char* out,
                    size_t capacity);

/*
 * Turns the text of a pulse count or a duration into a number, words the reason for a refusal, and
 * formats a summary line from pulses and ticks. Both readers return a LimitFault beside the value,
 * which is 0 unless the fault is NONE; that fault picks the sentence in the matching reason
 * function. Durations come out in ticks of 65536 / 1193182 s, the unit summary_text takes. The
 * arithmetic is all on integers, so each rounding direction is chosen explicitly.
 */
#include "platform/core/run_limits.hpp"

#include "platform/core/ticks.hpp"

// Products here outgrow 64 bits: 10^18 ns times 1193182 is about 1.2 * 10^24. __extension__ keeps
// pedantic builds from warning about the non-standard type.
__extension__ typedef unsigned __int128 Wide;

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

CountLimit read_count(std::string_view n) {
    if (n.empty()) return {LimitFault::EMPTY, 0};
    bool point = false;
    // The whole text is scanned before the point is judged, so "2.x" is NOT_A_NUMBER while "2.5"
    // goes on to be NOT_WHOLE.
    for (char c : n) {
        if (c == '.') {
            point = true;
        } else if (!is_digit(c)) {
            return {LimitFault::NOT_A_NUMBER, 0};
        }
    }
    // A point anywhere but between digits is no number at all: ".5", "5.", "1.2.3".
    if (point) {
        const size_t at = n.find('.');
        const bool one_point_inside = at != 0 && at + 1 < n.size() && n.find('.', at + 1) == std::string_view::npos;
        return {one_point_inside ? LimitFault::NOT_WHOLE : LimitFault::NOT_A_NUMBER, 0};
    }
    uint64_t pulses = 0;
    for (char digit : n) {
        const uint64_t d = uint64_t(digit - '0');
        // With a limit of 9223372036854775807, after 922337203685477580 a 7 still fits, since
        // (limit - 7) / 10 equals that prefix, but an 8 lowers the quotient by one and is refused.
        if (pulses > (COUNT_LIMIT_MAX - d) / 10) return {LimitFault::TOO_LARGE, 0};  // before it could wrap
        pulses = pulses * 10 + d;
    }
    // Tested on the value, not the text: "000" is refused as well, while "007" reads as 7.
    if (pulses == 0) return {LimitFault::ZERO, 0};
    return {LimitFault::NONE, pulses};
}

DurationLimit read_duration(std::string_view seconds) {
    if (seconds.empty()) return {LimitFault::EMPTY, 0};
    const size_t point = seconds.find('.');
    // Cut by hand: substr can throw, and the program calls nothing that does.
    const bool has_point = point != std::string_view::npos;
    const std::string_view whole(seconds.data(), has_point ? point : seconds.size());
    const std::string_view decimals =
        has_point ? std::string_view(seconds.data() + point + 1, seconds.size() - point - 1)
                  : std::string_view();
    if (whole.empty() || (has_point && decimals.empty())) return {LimitFault::NOT_A_NUMBER, 0};
    for (char c : whole)
        if (!is_digit(c)) return {LimitFault::NOT_A_NUMBER, 0};
    for (char c : decimals)
        if (!is_digit(c)) return {LimitFault::NOT_A_NUMBER, 0};
    if (decimals.size() > size_t(DURATION_DECIMALS_MAX)) return {LimitFault::TOO_MANY_DECIMALS, 0};
    // SECONDS in nanoseconds, exactly: at most 10^18.
    int64_t whole_seconds = 0;
    for (char digit : whole) {
        whole_seconds = whole_seconds * 10 + (digit - '0');
        // Tested after each digit, so the next multiplication by ten cannot overflow, however long
        // the text is.
        if (whole_seconds > DURATION_LIMIT_MAX_SECONDS) return {LimitFault::TOO_LARGE, 0};
    }
    int64_t fraction_ns = 0;
    // Missing decimals count as zeros: "2.5" gives 500000000 ns.
    for (size_t i = 0; i < size_t(DURATION_DECIMALS_MAX); ++i)
        fraction_ns = fraction_ns * 10 + (i < decimals.size() ? decimals[i] - '0' : 0);
    if (whole_seconds == 0 && fraction_ns == 0) return {LimitFault::ZERO, 0};
    // The limit itself is allowed, so "1000000000.0" passes and "1000000000.5" does not.
    if (whole_seconds == DURATION_LIMIT_MAX_SECONDS && fraction_ns != 0) return {LimitFault::TOO_LARGE, 0};
    // The smallest k with k * 65536 / 1193182 s >= SECONDS: k * 65536 * 10^9 >= ns * 1193182.
    const Wide ns = Wide(whole_seconds) * 1000000000 + Wide(fraction_ns);
    const Wide scaled = ns * TICK_RATE_NUMERATOR;
    const Wide per_tick = Wide(TICK_RATE_DENOMINATOR) * 1000000000;
    // Adding per_tick - 1 rounds up, so the ticks never last less than SECONDS: 1 s is about 18.2
    // ticks and gives 19.
    return {LimitFault::NONE, int64_t((scaled + per_tick - 1) / per_tick)};
}

const char* count_fault_reason(LimitFault fault) {
    switch (fault) {
        case LimitFault::NONE:
            return "";
        case LimitFault::EMPTY:
            return "no count given: N is a whole number of pulses from 1 to 9223372036854775807";
        case LimitFault::NOT_A_NUMBER:
        case LimitFault::TOO_MANY_DECIMALS:
            return "N takes digits only: a whole number of pulses from 1 to 9223372036854775807";
        case LimitFault::NOT_WHOLE:
            return "N is a whole number of pulses, without a point: from 1 to 9223372036854775807";
        case LimitFault::ZERO:
        case LimitFault::TOO_LARGE:
            return "out of range: N goes from 1 to 9223372036854775807 pulses";
    }
    return "";
}

const char* duration_fault_reason(LimitFault fault) {
    switch (fault) {
        case LimitFault::NONE:
            return "";
        case LimitFault::EMPTY:
            return "no time given: SECONDS is a number of seconds above 0 and at most 1000000000";
        case LimitFault::NOT_A_NUMBER:
        case LimitFault::NOT_WHOLE:
            return "SECONDS takes digits with an optional point and fraction, such as 90 or 2.5";
        case LimitFault::TOO_MANY_DECIMALS:
            return "at most nine decimals: SECONDS counts to the nanosecond";
        case LimitFault::ZERO:
        case LimitFault::TOO_LARGE:
            return "out of range: SECONDS lies above 0 and at most 1000000000";
    }
    return "";
}

// ---- The summary ---------------------------------------------------------------

namespace {

// The line being written, cut at its capacity.
struct Line {
    char* out;
    size_t room;  // capacity - 1
    size_t length;
    // Bytes past room are dropped silently, so length never exceeds room and the closing NUL still
    // has its place.
    void add(std::string_view part) {
        for (char c : part)
            if (length < room) out[length++] = c;
    }
    // `value` / 10^decimals in decimal, with exactly `decimals` digits after the point.
    void add_fixed(Wide value, int decimals) {
        char reversed[48];
        size_t count = 0;
        // Runs until decimals + 1 digits exist, so one always stands before the point: 5 with two
        // decimals is stored as 5, 0, 0 and comes out as 0.05.
        do {
            reversed[count++] = char('0' + int(value % 10));
            value /= 10;
        } while (value != 0 || count <= size_t(decimals));
        for (size_t i = count; i > 0; --i) {
            if (decimals > 0 && i == size_t(decimals)) add(".");
            add(std::string_view(&reversed[i - 1], 1));
        }
    }
};

// a / b to the nearest, half up.
Wide rounded_quotient(Wide a, Wide b) { return (2 * a + b) / (2 * b); }

}  // namespace

size_t summary_text(uint64_t pulses, int64_t ticks, std::string_view rate_shown, char* out,
                    size_t capacity) {
    if (capacity == 0) return 0;
    Line line{out, capacity - 1, 0};
    const int64_t counted_ticks = ticks > 0 ? ticks : 0;
    line.add_fixed(pulses, 0);
    line.add(pulses == 1 ? " pulse in " : " pulses in ");
    // Seconds = ticks * 65536 / 1193182, in hundredths, cut: the run lasted at least that long.
    line.add_fixed(Wide(counted_ticks) * TICK_RATE_DENOMINATOR * 100 / TICK_RATE_NUMERATOR, 2);
    line.add(" s");
    // Zero ticks would make the divisor zero, so the rate is left out then, and for negative
    // ticks, which count as 0.
    if (counted_ticks > 0) {
        // Pulses a second = pulses * 1193182 / (ticks * 65536), in ten-thousandths.
        line.add(", ");
        // Rounded, where the seconds are cut: 10 pulses in 18 ticks give about 101147.3
        // ten-thousandths, shown as 10.1147, beside 0.98 s.
        line.add_fixed(rounded_quotient(Wide(pulses) * TICK_RATE_NUMERATOR * 10000,
                                        Wide(counted_ticks) * TICK_RATE_DENOMINATOR),
                       4);
        line.add(" a second");
    }
    if (!rate_shown.empty()) {
        line.add(" (the rate shown: ");
        line.add(rate_shown);
        line.add(")");
    }
    out[line.length] = '\0';
    return line.length;
}

#include "platform/core/ticks.hpp"

constexpr int64_t NS_PER_SECOND = 1000000000;
constexpr int64_t US_PER_SECOND = 1000000;

// The rate in lowest terms: 1193182 / 65536 = 596591 / 32768 ticks a second.
constexpr int64_t REDUCED_NUMERATOR = TICK_RATE_NUMERATOR / 2;
constexpr int64_t REDUCED_DENOMINATOR = TICK_RATE_DENOMINATOR / 2;
static_assert(REDUCED_NUMERATOR * 2 == TICK_RATE_NUMERATOR);

// ns * 1193182 overflows 64 bits after 2.1 hours, so whole seconds and the
// nanoseconds left over are scaled apart and only their remainders meet.
int64_t ticks_at(int64_t ns_since_start) {
    const int64_t seconds = ns_since_start / NS_PER_SECOND;
    const int64_t rest_ns = ns_since_start % NS_PER_SECOND;
    const int64_t sixteenths = seconds * TICK_RATE_NUMERATOR;  // whole seconds in 1/65536 ticks
    return sixteenths / TICK_RATE_DENOMINATOR +
           ((sixteenths % TICK_RATE_DENOMINATOR) * NS_PER_SECOND + rest_ns * TICK_RATE_NUMERATOR) /
               (TICK_RATE_DENOMINATOR * NS_PER_SECOND);
}

// ceil(tick * 32768e9 / 596591), split the same way: whole multiples of the
// numerator first, then the remainder scaled by 32768 and by 10^9 in two steps.
int64_t tick_start_ns(int64_t tick) {
    const int64_t whole = tick / REDUCED_NUMERATOR;
    const int64_t rest = tick % REDUCED_NUMERATOR;
    const int64_t scaled = rest * REDUCED_DENOMINATOR;  // below 2^35
    const int64_t scaled_whole = scaled / REDUCED_NUMERATOR;
    const int64_t scaled_rest = scaled % REDUCED_NUMERATOR;  // times 10^9 stays below 2^60
    return whole * REDUCED_DENOMINATOR * NS_PER_SECOND + scaled_whole * NS_PER_SECOND +
           (scaled_rest * NS_PER_SECOND + REDUCED_NUMERATOR - 1) / REDUCED_NUMERATOR;
}

// tick * 32768e6 overflows 64 bits from tick 2^28 on, so whole multiples of
// 596591 ticks (exactly 32768 s each) are taken apart first; the rest times
// 32768e6 stays below 2^55. 596591 is odd and not a multiple of 5, so no
// quotient ends in exactly one half, and rounding half up is rounding to the
// nearest.
int64_t tick_start_us(int32_t tick) {
    const int64_t whole = tick / REDUCED_NUMERATOR;
    const int64_t rest = tick % REDUCED_NUMERATOR;
    const int64_t scaled = rest * REDUCED_DENOMINATOR * US_PER_SECOND;
    return whole * REDUCED_DENOMINATOR * US_PER_SECOND +
           (2 * scaled + REDUCED_NUMERATOR) / (2 * REDUCED_NUMERATOR);
}

#include "platform/core/pulse_line.hpp"

#include "platform/core/ticks.hpp"

constexpr int64_t US_PER_SECOND = 1000000;

// The rate in lowest terms: a tick lasts 32768 / 596591 s.
constexpr int64_t REDUCED_NUMERATOR = TICK_RATE_NUMERATOR / 2;
constexpr int64_t REDUCED_DENOMINATOR = TICK_RATE_DENOMINATOR / 2;
static_assert(REDUCED_NUMERATOR * 2 == TICK_RATE_NUMERATOR);

// tick * 32768e6 overflows 64 bits from tick 2^28 on, so whole multiples of
// 596591 ticks (exactly 32768 s each) are taken apart first; the rest times
// 32768e6 stays below 2^55. 596591 is odd and not a multiple of 5,
// so no quotient ends in exactly one half, and rounding half up is rounding
// to the nearest.
int64_t tick_start_us(int32_t tick) {
    const int64_t whole = tick / REDUCED_NUMERATOR;
    const int64_t rest = tick % REDUCED_NUMERATOR;
    const int64_t scaled = rest * REDUCED_DENOMINATOR * US_PER_SECOND;
    return whole * REDUCED_DENOMINATOR * US_PER_SECOND +
           (2 * scaled + REDUCED_NUMERATOR) / (2 * REDUCED_NUMERATOR);
}

// Decimal digits of `value`, at least `min_digits` of them (zeros in front),
// written at `out`; returns how many.
static size_t put_decimal(uint64_t value, size_t min_digits, char* out) {
    char reversed[20];
    size_t count = 0;
    do {
        reversed[count++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0 || count < min_digits);
    for (size_t i = 0; i < count; ++i) out[i] = reversed[count - 1 - i];
    return count;
}

size_t pulse_line(uint64_t number, int32_t tick, char* out) {
    const int64_t us = tick_start_us(tick);
    size_t length = put_decimal(number, 1, out);
    out[length++] = ' ';
    length += put_decimal(uint64_t(us / US_PER_SECOND), 1, out + length);
    out[length++] = '.';
    length += put_decimal(uint64_t(us % US_PER_SECOND), 6, out + length);
    out[length++] = '\n';
    return length;
}

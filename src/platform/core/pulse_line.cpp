#include "platform/core/pulse_line.hpp"

#include "platform/core/ticks.hpp"

constexpr int64_t US_PER_SECOND = 1000000;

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

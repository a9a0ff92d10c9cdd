// Integer arithmetic that stops the program on overflow instead of wrapping.
#pragma once

#include <cstdint>

#include "platform/run_error.hpp"

constexpr int RUN_ERROR_ARITHMETIC_OVERFLOW = 215;

/// a - b in signed 32 bits; a result outside the range stops with run-time error 215.
inline int32_t checked_difference(int32_t a, int32_t b) {
    int32_t result;
    if (__builtin_sub_overflow(a, b, &result)) run_error(RUN_ERROR_ARITHMETIC_OVERFLOW);
    return result;
}

/// a - b in signed 16 bits; a result outside the range stops with run-time error 215.
inline int16_t checked_difference(int16_t a, int16_t b) {
    int16_t result;
    if (__builtin_sub_overflow(a, b, &result)) run_error(RUN_ERROR_ARITHMETIC_OVERFLOW);
    return result;
}

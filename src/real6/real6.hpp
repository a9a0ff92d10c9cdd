// Six-byte reals and the 80-bit extended arithmetic that the speed is computed in.
//
// Everything here is exact integer arithmetic: no float, double or long double
// carries a value, so the results are the same on every processor and with
// every compiler flag.
#pragma once

#include <cstdint>

// ---- Six-byte real -------------------------------------------------------
// Byte 0: biased exponent (bias 129; 0 means the value 0 whatever follows).
// Bytes 1-4: fraction bits 0-31, byte 1 lowest. Byte 5: bits 0-6 fraction
// bits 32-38, bit 7 the sign. Value = (-1)^sign * 2^(e-129) * (1 + f/2^39).
struct Real6 {
    uint8_t bytes[6];
};
static_assert(sizeof(Real6) == 6, "a six-byte real is exactly six bytes");

constexpr int REAL6_BIAS = 129;

// ---- Extended ------------------------------------------------------------
// The 80-bit extended format: sign in bit 15 of sign_exponent, biased
// exponent (bias 16383) in its low 15 bits, 64-bit significand with the
// integer bit explicit (bit 63). Zero has exponent 0 and significand 0.
struct Extended {
    uint16_t sign_exponent;
    uint64_t significand;
};

constexpr int EXTENDED_BIAS = 16383;

// ---- Conversions ---------------------------------------------------------
/// Exact widening; an exponent byte of 0 gives +0.0 whatever the other bytes hold.
Extended to_extended(Real6 r);
/// Rounding store: top 40 significand bits plus the highest dropped bit (ties
/// away from zero); no gradual underflow; too large stops with run-time error 205.
Real6 from_extended(Extended x);
/// Exact widening of an IEEE single-precision value given by its bits.
Extended single_to_extended(uint32_t bits);
/// Nearest integer, ties to even; outside the signed 32-bit range stops with
/// run-time error 207.
int32_t round_to_integer(Extended x);

// ---- Arithmetic (64-bit significand, round to nearest even) --------------
// Each result is exact, then rounded once; results below the normal range are
// denormals, rounded the same way. A result beyond the largest finite value
// stops with run-time error 205; an invalid operation (a NaN operand,
// infinity - infinity, 0 / 0, infinity / infinity) with 207.
/// a + b; x + (-x) is +0.
Extended extended_sum(Extended a, Extended b);
/// a - b; x - x is +0.
Extended extended_difference(Extended a, Extended b);
/// a / b; a zero divisor stops with run-time error 200.
Extended extended_quotient(Extended a, Extended b);

// ---- Comparison ----------------------------------------------------------
/// a < b on the values (+0 and -0 compare equal); a NaN stops with run-time error 207.
bool is_less(Extended a, Extended b);

// ---- Decimal form --------------------------------------------------------
constexpr int FIXED_TEXT_CAPACITY = 5000;

/// Characters of a number in fixed notation.
struct FixedText {
    char chars[FIXED_TEXT_CAPACITY];
    int length;
};

/// x with exactly `decimals` digits after the point (0 to 20; none and no
/// point for 0), "0" before the point below 1, "-" before negative values
/// (-0.04 gives "-0.0", -0 gives "0.0"), blanks in front up to `width`
/// characters (at most 64). The value's 18-significant-digit decimal form
/// (rounded to nearest, ties to even) is taken first, then the last shown
/// digit is rounded half up on the magnitude: with one decimal 0.25 gives
/// "0.3", 9.96875 "10.0". Exact for every finite value; "Inf", "-Inf", "NaN" otherwise.
FixedText fixed_text(Extended x, int width, int decimals);

// Six-byte reals and 80-bit extended arithmetic on integers.
//
// Every operation forms its exact result (or enough of it: the kept bits, the
// first dropped bit and a sticky bit for everything below) and rounds once.
#include "real6/real6.hpp"

#include <bit>

#include "platform/run_error.hpp"
#include "real6/extended_parts.hpp"

namespace {

constexpr int RUN_ERROR_DIVISION_BY_ZERO = 200;
constexpr int RUN_ERROR_FLOATING_OVERFLOW = 205;
constexpr int RUN_ERROR_INVALID_OPERATION = 207;

constexpr uint16_t EXTENDED_SIGN = 0x8000;
constexpr int EXTENDED_MAX_BIASED = 0x7FFF;          // infinities and NaNs
constexpr uint64_t INTEGER_BIT = UINT64_C(1) << 63;  // explicit leading bit of the significand
// Value of a significand unit at biased exponent E: 2^(E - SIGNIFICAND_UNIT_BIAS).
constexpr int SIGNIFICAND_UNIT_BIAS = EXTENDED_BIAS + 63;

constexpr int REAL6_EXPONENT_LIMIT = 256;   // the exponent byte holds 1 to 255
constexpr int REAL6_SIGNIFICAND_BITS = 40;  // hidden leading 1 included
constexpr uint64_t REAL6_FRACTION_MASK = (UINT64_C(1) << (REAL6_SIGNIFICAND_BITS - 1)) - 1;

}  // namespace

static Extended extended_zero(bool negative) {
    return Extended{uint16_t(negative ? EXTENDED_SIGN : 0), 0};
}

static Extended extended_infinity(bool negative) {
    return Extended{uint16_t((negative ? EXTENDED_SIGN : 0) | EXTENDED_MAX_BIASED), INTEGER_BIT};
}

/// x / 2^count, with every bit shifted out ORed into bit 0 (count >= 0).
static uint128 shift_right_jamming(uint128 x, int32_t count) {
    if (count == 0) return x;
    if (count >= 128) return x != 0 ? 1 : 0;
    bool lost = (x << (128 - count)) != 0;
    return (x >> count) | (lost ? 1 : 0);
}

ExtendedParts split_extended(Extended x) {
    ExtendedParts parts{};
    parts.negative = (x.sign_exponent & EXTENDED_SIGN) != 0;
    int biased = x.sign_exponent & EXTENDED_MAX_BIASED;
    if (biased == EXTENDED_MAX_BIASED) {
        bool fraction_clear = (x.significand & ~INTEGER_BIT) == 0;
        parts.kind = fraction_clear ? ExtendedKind::INFINITE : ExtendedKind::NOT_A_NUMBER;
        return parts;
    }
    if (x.significand == 0) {
        parts.kind = ExtendedKind::ZERO;
        return parts;
    }
    // Denormals have the unit of biased exponent 1 without the integer bit.
    int unit_biased = biased == 0 ? 1 : biased;
    int leading_zeros = std::countl_zero(x.significand);
    parts.kind = ExtendedKind::FINITE;
    parts.significand = x.significand << leading_zeros;
    parts.exponent = unit_biased - SIGNIFICAND_UNIT_BIAS - leading_zeros;
    return parts;
}

/// The value wide * 2^exponent (wide != 0) rounded once to a 64-bit
/// significand, to nearest with ties to even; denormal when below the normal
/// range, run-time error 205 above the largest finite value.
static Extended round_to_extended(bool negative, int32_t exponent, uint128 wide) {
    // Bring the leading bit to bit 126: one bit of headroom for the rounding carry.
    int leading_zeros = wide >> 64 != 0 ? std::countl_zero(uint64_t(wide >> 64))
                                        : 64 + std::countl_zero(uint64_t(wide));
    if (leading_zeros == 0) {
        wide = shift_right_jamming(wide, 1);
        exponent += 1;
    } else {
        wide <<= leading_zeros - 1;
        exponent -= leading_zeros - 1;
    }
    // The kept significand is wide >> 63; its unit is 2^(exponent + 63).
    int32_t biased = exponent + 63 + SIGNIFICAND_UNIT_BIAS;
    if (biased < 1) {
        wide = shift_right_jamming(wide, 1 - biased);
        biased = 0;
    }

    constexpr uint128 HALF = uint128(1) << 62;  // half a unit of the kept significand
    uint128 dropped = wide & ((uint128(1) << 63) - 1);
    uint128 significand = (wide + HALF) >> 63;
    if (dropped == HALF) significand &= ~uint128(1);  // a tie goes to the even neighbour
    if (significand >> 64 != 0) {                     // carried into the next binade
        significand >>= 1;
        ++biased;
    }
    if (biased == 0 && (significand >> 63) != 0) biased = 1;  // a denormal rounded up to normal
    if (biased >= EXTENDED_MAX_BIASED) run_error(RUN_ERROR_FLOATING_OVERFLOW);
    return Extended{uint16_t((negative ? EXTENDED_SIGN : 0) | biased), uint64_t(significand)};
}

static Extended add_parts(ExtendedParts a, ExtendedParts b) {
    if (a.kind == ExtendedKind::NOT_A_NUMBER || b.kind == ExtendedKind::NOT_A_NUMBER)
        run_error(RUN_ERROR_INVALID_OPERATION);
    if (a.kind == ExtendedKind::INFINITE) {
        if (b.kind == ExtendedKind::INFINITE && b.negative != a.negative)
            run_error(RUN_ERROR_INVALID_OPERATION);
        return extended_infinity(a.negative);
    }
    if (b.kind == ExtendedKind::INFINITE) return extended_infinity(b.negative);
    if (a.kind == ExtendedKind::ZERO && b.kind == ExtendedKind::ZERO)
        return extended_zero(a.negative && b.negative);
    if (a.kind == ExtendedKind::ZERO)
        return round_to_extended(b.negative, b.exponent, b.significand);
    if (b.kind == ExtendedKind::ZERO)
        return round_to_extended(a.negative, a.exponent, a.significand);

    bool b_larger =
        b.exponent > a.exponent || (b.exponent == a.exponent && b.significand > a.significand);
    if (b_larger) {
        ExtendedParts larger = b;
        b = a;
        a = larger;
    }
    // 62 bits below the significands keep an exact sum or difference for
    // exponents up to 62 apart; further apart, the sticky bit stands for b's
    // lost bits and lies well below the rounding position.
    uint128 wide_a = uint128(a.significand) << 62;
    uint128 wide_b = shift_right_jamming(uint128(b.significand) << 62, a.exponent - b.exponent);
    uint128 wide = a.negative == b.negative ? wide_a + wide_b : wide_a - wide_b;
    if (wide == 0) return extended_zero(false);  // x - x is +0 when rounding to nearest
    return round_to_extended(a.negative, a.exponent - 62, wide);
}

// ---- Conversions ---------------------------------------------------------

Extended to_extended(Real6 r) {
    int exponent = r.bytes[0];
    if (exponent == 0) return extended_zero(false);
    bool negative = (r.bytes[5] & 0x80) != 0;
    uint64_t fraction = uint64_t(r.bytes[1]) | uint64_t(r.bytes[2]) << 8 |
                        uint64_t(r.bytes[3]) << 16 | uint64_t(r.bytes[4]) << 24 |
                        uint64_t(r.bytes[5] & 0x7F) << 32;
    int biased = exponent - REAL6_BIAS + EXTENDED_BIAS;
    return Extended{uint16_t((negative ? EXTENDED_SIGN : 0) | biased),
                    INTEGER_BIT | fraction << (64 - REAL6_SIGNIFICAND_BITS)};
}

Real6 from_extended(Extended x) {
    int exponent = (x.sign_exponent & EXTENDED_MAX_BIASED) - EXTENDED_BIAS + REAL6_BIAS;
    if (exponent <= 0) return Real6{};  // no gradual underflow; a tiny negative becomes +0
    if (exponent >= REAL6_EXPONENT_LIMIT) run_error(RUN_ERROR_FLOATING_OVERFLOW);

    uint64_t m = x.significand;
    uint64_t sig = (m >> 24) + ((m >> 23) & 1);  // top 40 bits plus the highest dropped bit
    if (sig == (UINT64_C(1) << REAL6_SIGNIFICAND_BITS)) {  // carried into the exponent
        sig >>= 1;
        ++exponent;
        if (exponent >= REAL6_EXPONENT_LIMIT) run_error(RUN_ERROR_FLOATING_OVERFLOW);
    }

    uint64_t fraction = sig & REAL6_FRACTION_MASK;
    bool negative = (x.sign_exponent & EXTENDED_SIGN) != 0;
    Real6 r{};
    r.bytes[0] = uint8_t(exponent);
    r.bytes[1] = uint8_t(fraction);
    r.bytes[2] = uint8_t(fraction >> 8);
    r.bytes[3] = uint8_t(fraction >> 16);
    r.bytes[4] = uint8_t(fraction >> 24);
    r.bytes[5] = uint8_t((fraction >> 32) | (negative ? 0x80 : 0));
    return r;
}

Extended single_to_extended(uint32_t bits) {
    bool negative = (bits >> 31) != 0;
    int exponent = int(bits >> 23) & 0xFF;
    uint64_t fraction = bits & 0x7FFFFF;
    uint16_t sign = negative ? EXTENDED_SIGN : 0;
    if (exponent == 0xFF)  // infinity, or a NaN keeping its payload
        return Extended{uint16_t(sign | EXTENDED_MAX_BIASED), INTEGER_BIT | fraction << 40};
    if (exponent == 0) {
        if (fraction == 0) return extended_zero(negative);
        // A single denormal is fraction * 2^-149: normal in the wider range.
        int leading_zeros = std::countl_zero(fraction);
        int biased = -149 + 63 - leading_zeros + EXTENDED_BIAS;
        return Extended{uint16_t(sign | biased), fraction << leading_zeros};
    }
    int biased = exponent - 127 + EXTENDED_BIAS;
    return Extended{uint16_t(sign | biased), INTEGER_BIT | fraction << 40};
}

int32_t round_to_integer(Extended x) {
    ExtendedParts p = split_extended(x);
    if (p.kind == ExtendedKind::NOT_A_NUMBER || p.kind == ExtendedKind::INFINITE)
        run_error(RUN_ERROR_INVALID_OPERATION);
    if (p.kind == ExtendedKind::ZERO) return 0;
    if (p.exponent >= 0) run_error(RUN_ERROR_INVALID_OPERATION);  // 2^63 or more

    // The value in 64.64 fixed point; bits shifted out below only decide ties.
    constexpr uint128 HALF = uint128(1) << 63;
    uint128 fixed = shift_right_jamming(uint128(p.significand) << 64, -p.exponent);
    uint128 dropped = fixed & UINT64_MAX;
    uint128 magnitude = (fixed + HALF) >> 64;
    if (dropped == HALF) magnitude &= ~uint128(1);  // a tie goes to the even neighbour

    uint128 limit = p.negative ? uint128(1) << 31 : (uint128(1) << 31) - 1;
    if (magnitude > limit) run_error(RUN_ERROR_INVALID_OPERATION);
    return p.negative ? int32_t(-int64_t(magnitude)) : int32_t(magnitude);
}

// ---- Arithmetic ----------------------------------------------------------

Extended extended_sum(Extended a, Extended b) {
    return add_parts(split_extended(a), split_extended(b));
}

Extended extended_difference(Extended a, Extended b) {
    ExtendedParts subtrahend = split_extended(b);
    subtrahend.negative = !subtrahend.negative;
    return add_parts(split_extended(a), subtrahend);
}

Extended extended_quotient(Extended a, Extended b) {
    ExtendedParts n = split_extended(a);
    ExtendedParts d = split_extended(b);
    bool negative = n.negative != d.negative;
    if (n.kind == ExtendedKind::NOT_A_NUMBER || d.kind == ExtendedKind::NOT_A_NUMBER)
        run_error(RUN_ERROR_INVALID_OPERATION);
    if (n.kind == ExtendedKind::INFINITE) {
        if (d.kind == ExtendedKind::INFINITE) run_error(RUN_ERROR_INVALID_OPERATION);
        return extended_infinity(negative);
    }
    if (d.kind == ExtendedKind::INFINITE) return extended_zero(negative);
    if (d.kind == ExtendedKind::ZERO) {
        if (n.kind == ExtendedKind::ZERO) run_error(RUN_ERROR_INVALID_OPERATION);
        run_error(RUN_ERROR_DIVISION_BY_ZERO);
    }
    if (n.kind == ExtendedKind::ZERO) return extended_zero(negative);

    // Two steps of long division give a quotient of 128 or 129 bits; the
    // lowest two and the final remainder only matter as a sticky bit.
    uint128 dividend = uint128(n.significand) << 64;
    uint128 high = dividend / d.significand;  // 2^63 < high < 2^65
    uint128 remainder = dividend % d.significand;
    uint128 low_dividend = remainder << 64;
    uint64_t low = uint64_t(low_dividend / d.significand);
    bool rest = (low & 3) != 0 || low_dividend % d.significand != 0;
    uint128 wide = high << 62 | low >> 2 | (rest ? 1 : 0);
    return round_to_extended(negative, n.exponent - d.exponent - 64 - 62, wide);
}

// ---- Comparison ----------------------------------------------------------

/// -1, 0 or 1 as |a| is below, equal to or above |b| (neither a NaN).
static int compare_magnitudes(ExtendedParts a, ExtendedParts b) {
    if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;  // ZERO < FINITE < INFINITE
    if (a.kind != ExtendedKind::FINITE) return 0;
    if (a.exponent != b.exponent) return a.exponent < b.exponent ? -1 : 1;
    if (a.significand != b.significand) return a.significand < b.significand ? -1 : 1;
    return 0;
}

bool is_less(Extended a, Extended b) {
    ExtendedParts left = split_extended(a);
    ExtendedParts right = split_extended(b);
    if (left.kind == ExtendedKind::NOT_A_NUMBER || right.kind == ExtendedKind::NOT_A_NUMBER)
        run_error(RUN_ERROR_INVALID_OPERATION);
    bool left_below_zero = left.negative && left.kind != ExtendedKind::ZERO;
    bool right_below_zero = right.negative && right.kind != ExtendedKind::ZERO;
    if (left_below_zero != right_below_zero) return left_below_zero;
    int order = compare_magnitudes(left, right);
    return left_below_zero ? order > 0 : order < 0;
}

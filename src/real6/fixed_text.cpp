// The decimal form of an extended value, from its exact binary value.
//
// The exact decimal expansion is produced digit by digit with multi-word
// integers in fixed arrays (the integer part divided down by 10^9, the
// fraction multiplied up by 10^9), until 19 significant digits and whether
// anything nonzero follows are known. That is enough for both roundings:
// to 18 significant digits (nearest, ties to even), then the last shown digit
// (half up on the magnitude).
#include <cstdint>

#include "real6/extended_parts.hpp"
#include "real6/real6.hpp"

namespace {

constexpr int SIGNIFICANT_DIGITS = 18;
constexpr int MAX_DECIMALS = 20;
constexpr int MAX_WIDTH = 64;
constexpr uint32_t CHUNK = 1000000000;  // 10^9: nine decimal digits per word step
constexpr int CHUNK_DIGITS = 9;

// 32-bit words of the largest integer part (below 2^16384) and of the longest
// fraction (2^-16508 for the smallest denormal), with room to spare.
constexpr int BIG_WORDS = 520;
// Nine-digit chunks of the largest integer part (4933 digits).
constexpr int MAX_CHUNKS = 560;

// The leading digits of the exact decimal expansion.
struct LeadingDigits {
    uint8_t digit[SIGNIFICANT_DIGITS + 1];  // the first significant digits, then the rounding digit
    int count;                              // how many are filled; the rest are 0
    int point;                              // digit[0] stands for 10^(point - 1)
    bool rest_nonzero;                      // a nonzero digit follows the kept ones
};

}  // namespace

static void take_digit(LeadingDigits& d, int digit, bool in_fraction) {
    if (d.count == 0 && digit == 0) {
        if (in_fraction) --d.point;  // a leading zero after the point
        return;
    }
    if (!in_fraction) ++d.point;
    if (d.count < SIGNIFICANT_DIGITS + 1) {
        d.digit[d.count++] = uint8_t(digit);
    } else if (digit != 0) {
        d.rest_nonzero = true;
    }
}

/// Takes the nine digits of chunk, leading zeros included.
static void take_chunk(LeadingDigits& d, uint32_t chunk, bool in_fraction) {
    uint8_t digits[CHUNK_DIGITS];
    for (int i = CHUNK_DIGITS - 1; i >= 0; --i) {
        digits[i] = uint8_t(chunk % 10);
        chunk /= 10;
    }
    for (int i = 0; i < CHUNK_DIGITS; ++i) take_digit(d, digits[i], in_fraction);
}

static void take_small_integer(LeadingDigits& d, uint64_t n) {
    uint32_t chunks[3];  // 2^64 has 20 digits
    int count = 0;
    do {
        chunks[count++] = uint32_t(n % CHUNK);
        n /= CHUNK;
    } while (n != 0);
    for (int i = count - 1; i >= 0; --i) take_chunk(d, chunks[i], false);
}

/// Digits of significand * 2^shift (shift >= 0), an integer of up to 16384 bits.
static void take_big_integer(LeadingDigits& d, uint64_t significand, int32_t shift) {
    uint32_t words[BIG_WORDS] = {};
    int word = shift / 32;
    int bit = shift % 32;
    uint128 placed = uint128(significand) << bit;
    words[word] = uint32_t(placed);
    words[word + 1] = uint32_t(placed >> 32);
    words[word + 2] = uint32_t(placed >> 64);
    int used = word + 3;

    uint32_t chunks[MAX_CHUNKS];
    int count = 0;
    while (used > 0) {
        uint64_t remainder = 0;
        for (int i = used - 1; i >= 0; --i) {
            uint64_t current = remainder << 32 | words[i];
            words[i] = uint32_t(current / CHUNK);
            remainder = current % CHUNK;
        }
        chunks[count++] = uint32_t(remainder);
        while (used > 0 && words[used - 1] == 0) --used;
    }
    for (int i = count - 1; i >= 0; --i) take_chunk(d, chunks[i], false);
}

/// Digits after the point of fraction_bits / 2^length (fraction_bits < 2^length).
static void take_fraction(LeadingDigits& d, uint64_t fraction_bits, int32_t length) {
    // Scaled so that the point sits at the top of word count - 1: each
    // multiplication by 10^9 then carries the next nine digits out at the top.
    uint32_t words[BIG_WORDS] = {};
    int count = (length + 31) / 32;
    uint128 placed = uint128(fraction_bits) << (32 * count - length);
    words[0] = uint32_t(placed);
    if (count > 1) words[1] = uint32_t(placed >> 32);
    if (count > 2) words[2] = uint32_t(placed >> 64);

    int lowest = 0;  // words below this one are zero
    while (d.count < SIGNIFICANT_DIGITS + 1) {
        while (lowest < count && words[lowest] == 0) ++lowest;
        if (lowest == count) return;  // the expansion has ended
        uint64_t carry = 0;
        for (int i = lowest; i < count; ++i) {
            uint64_t product = uint64_t(words[i]) * CHUNK + carry;
            words[i] = uint32_t(product);
            carry = product >> 32;
        }
        take_chunk(d, uint32_t(carry), true);
    }
    for (int i = lowest; i < count; ++i)
        if (words[i] != 0) d.rest_nonzero = true;
}

/// Rounds to 18 significant digits, to nearest with ties to even.
static void round_to_significant_digits(LeadingDigits& d) {
    int next = d.digit[SIGNIFICANT_DIGITS];
    bool odd = (d.digit[SIGNIFICANT_DIGITS - 1] & 1) != 0;
    bool up = next > 5 || (next == 5 && (d.rest_nonzero || odd));
    d.digit[SIGNIFICANT_DIGITS] = 0;
    d.rest_nonzero = false;
    if (!up) return;
    int i = SIGNIFICANT_DIGITS - 1;
    while (i >= 0 && d.digit[i] == 9) d.digit[i--] = 0;
    if (i >= 0) {
        ++d.digit[i];
    } else {  // 99...9 became 100...0
        d.digit[0] = 1;
        ++d.point;
    }
}

static FixedText padded_word(const char* word, int length, int width) {
    FixedText out{};
    int blanks = width > length ? width - length : 0;
    for (int i = 0; i < blanks; ++i) out.chars[out.length++] = ' ';
    for (int i = 0; i < length; ++i) out.chars[out.length++] = word[i];
    return out;
}

FixedText fixed_text(Extended x, int width, int decimals) {
    if (decimals < 0) decimals = 0;
    if (decimals > MAX_DECIMALS) decimals = MAX_DECIMALS;
    if (width > MAX_WIDTH) width = MAX_WIDTH;

    ExtendedParts p = split_extended(x);
    if (p.kind == ExtendedKind::NOT_A_NUMBER) return padded_word("NaN", 3, width);
    if (p.kind == ExtendedKind::INFINITE)
        return p.negative ? padded_word("-Inf", 4, width) : padded_word("Inf", 3, width);

    LeadingDigits d{};
    if (p.kind == ExtendedKind::ZERO) {
        d.point = 1;
    } else if (p.exponent >= 0) {
        take_big_integer(d, p.significand, p.exponent);
    } else {
        int32_t length = -p.exponent;
        uint64_t integer_part = length < 64 ? p.significand >> length : 0;
        uint64_t fraction_bits = length < 64 ? p.significand & ((UINT64_C(1) << length) - 1)
                                             : p.significand;
        if (integer_part != 0) take_small_integer(d, integer_part);
        take_fraction(d, fraction_bits, length);
    }
    round_to_significant_digits(d);

    // Every place from the highest integer digit (at least the ones) down to
    // the last decimal, with one spare place in front for a carry.
    static_assert(FIXED_TEXT_CAPACITY >= 4933 + 1 + 1 + 1 + MAX_DECIMALS,
                  "room for the largest extended value in full");
    uint8_t places[FIXED_TEXT_CAPACITY];
    int integer_places = d.point > 1 ? d.point : 1;
    int count = integer_places + decimals;
    // Place k (from 1) holds significant digit number point - integer_places + k.
    int first = d.point - integer_places;
    places[0] = 0;
    for (int k = 1; k <= count; ++k) {
        int index = first + k - 1;
        places[k] = index >= 0 && index < SIGNIFICANT_DIGITS ? d.digit[index] : 0;
    }
    int next_index = first + count;
    bool up = next_index >= 0 && next_index < SIGNIFICANT_DIGITS && d.digit[next_index] >= 5;
    if (up) {
        int k = count;
        while (places[k] == 9) places[k--] = 0;
        ++places[k];
    }
    int start = places[0] != 0 ? 0 : 1;

    bool minus = p.negative && p.kind != ExtendedKind::ZERO;
    int length = (minus ? 1 : 0) + (count + 1 - start) + (decimals > 0 ? 1 : 0);
    FixedText out{};
    int blanks = width > length ? width - length : 0;
    for (int i = 0; i < blanks; ++i) out.chars[out.length++] = ' ';
    if (minus) out.chars[out.length++] = '-';
    for (int k = start; k <= count; ++k) {
        if (k == integer_places + 1) out.chars[out.length++] = '.';
        out.chars[out.length++] = char('0' + places[k]);
    }
    return out;
}

// The decimal form against an exact decimal expansion. The input is an
// operand (as for the x87 target, half of them moved into 2^-100 to 2^100),
// a width and a number of decimals. The
// reference here works on decimal digit strings: it expands the value exactly
// (significand times 2^e as a big decimal integer, or times 5^-e with the
// point -e places from the right), rounds to 18 significant digits with ties
// to even, then to the decimals asked for, half up on the magnitude, and
// writes sign, digits, point and the blanks in front.
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "real6_operands.hpp"

namespace {

// ---- Big decimal integers: base 10^9 limbs, lowest first ---------------------

constexpr uint64_t LIMB = 1000000000;

using BigDecimal = std::vector<uint64_t>;

// The reference is not what is being fuzzed, and most of a run's time goes
// here: this loop is left out of the coverage and AddressSanitizer, plainly
// over the limbs so that nothing instrumented is called from it.
__attribute__((no_sanitize("coverage", "address"))) void multiply(BigDecimal& n, uint64_t factor) {
    uint64_t carry = 0;  // factor below 2^32, so limb * factor + carry stays below 2^62
    uint64_t* limbs = n.data();
    const size_t count = n.size();
    for (size_t i = 0; i < count; ++i) {
        const uint64_t product = limbs[i] * factor + carry;
        limbs[i] = product % LIMB;
        carry = product / LIMB;
    }
    for (; carry != 0; carry /= LIMB) n.push_back(carry % LIMB);
}

BigDecimal from_integer(uint64_t value) {
    BigDecimal n;
    for (; value != 0; value /= LIMB) n.push_back(value % LIMB);
    return n;
}

std::string digits_of(const BigDecimal& n) {
    std::string text = std::to_string(n.back());
    for (size_t i = n.size() - 1; i-- > 0;) {
        const std::string limb = std::to_string(n[i]);
        text += std::string(9 - limb.size(), '0') + limb;
    }
    return text;
}

// ---- The exact value as digits ---------------------------------------------------

/// A nonzero finite value as its significant digits (no leading zeros) and the
/// power of ten just above the first: value = 0.digits * 10^point.
struct Decimal {
    std::string digits;
    int point;
};

Decimal exact_decimal(uint64_t significand, int exponent) {
    BigDecimal n = from_integer(significand);
    int fraction_digits = 0;
    if (exponent >= 0) {
        for (int left = exponent; left > 0; left -= 31) multiply(n, UINT64_C(1) << (left < 31 ? left : 31));
    } else {
        // significand / 2^k = significand * 5^k / 10^k
        constexpr uint64_t FIVE_TO_THE_13 = 1220703125;
        int k = -exponent;
        fraction_digits = k;
        for (; k >= 13; k -= 13) multiply(n, FIVE_TO_THE_13);
        uint64_t rest = 1;
        for (; k > 0; --k) rest *= 5;
        multiply(n, rest);
    }
    std::string digits = digits_of(n);
    return Decimal{digits, int(digits.size()) - fraction_digits};
}

/// Rounds to at most `count` significant digits, to nearest with ties to even.
void round_significant(Decimal& d, size_t count) {
    if (d.digits.size() <= count) return;
    const char next = d.digits[count];
    const bool beyond = d.digits.find_first_not_of('0', count + 1) != std::string::npos;
    const bool odd = (d.digits[count - 1] - '0') % 2 == 1;
    d.digits.resize(count);
    if (next < '5' || (next == '5' && !beyond && !odd)) return;
    size_t i = count;
    while (i > 0 && d.digits[i - 1] == '9') d.digits[--i] = '0';
    if (i == 0) {
        d.digits.insert(d.digits.begin(), '1');
        d.digits.pop_back();
        ++d.point;
    } else {
        ++d.digits[i - 1];
    }
}

/// The fixed form of |value| with `decimals` digits after the point, the last
/// rounded half up, "0" before the point below 1.
std::string fixed_magnitude(const Decimal& d, int decimals) {
    // Every place from the highest integer digit (at least the ones) to one
    // beyond the last decimal, with a spare "0" in front for the carry.
    const int integer_places = d.point > 0 ? d.point : 1;
    std::string places = "0";
    for (int place = integer_places; place > -decimals - 1; --place) {
        const int index = d.point - place;  // digit index of 10^(place - 1)
        places += index >= 0 && index < int(d.digits.size()) ? d.digits[size_t(index)] : '0';
    }
    const bool up = places.back() >= '5';
    places.pop_back();
    if (up) {
        size_t i = places.size();
        while (places[i - 1] == '9') places[--i] = '0';
        ++places[i - 1];
    }
    if (places[0] == '0') places.erase(0, 1);
    if (decimals > 0) places.insert(places.size() - size_t(decimals), ".");
    return places;
}

std::string reference_fixed_text(Extended x, int width, int decimals) {
    if (decimals < 0) decimals = 0;
    if (decimals > 20) decimals = 20;
    if (width > 64) width = 64;
    const bool negative = (x.sign_exponent & 0x8000) != 0;
    const int biased = x.sign_exponent & 0x7FFF;
    std::string text;
    if (biased == 0x7FFF) {
        const bool infinite = (x.significand << 1) == 0;
        text = !infinite ? "NaN" : negative ? "-Inf" : "Inf";
    } else if (x.significand == 0) {
        text = fixed_magnitude(Decimal{"", 1}, decimals);
    } else {
        // A denormal's unit is that of the smallest normal exponent.
        Decimal d = exact_decimal(x.significand, (biased == 0 ? 1 : biased) - 16383 - 63);
        round_significant(d, 18);
        text = (negative ? "-" : "") + fixed_magnitude(d, decimals);
    }
    if (int(text.size()) < width) text.insert(0, size_t(width) - text.size(), ' ');
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const uint8_t kind = input.ConsumeIntegral<uint8_t>();
    const int width = input.ConsumeIntegralInRange<int>(-2, 70);
    const int decimals = input.ConsumeIntegralInRange<int>(-2, 22);
    Extended x = fuzz_operand(input, kind & 3);
    if (kind & 4) {  // within 2^-100 to 2^100, where the expansion is short and a run is fast
        const int biased = x.sign_exponent & 0x7FFF;
        if (biased != 0 && biased != 0x7FFF)
            x.sign_exponent = uint16_t((x.sign_exponent & 0x8000) | (16383 - 100 + biased % 201));
    }

    const FixedText got = fixed_text(x, width, decimals);
    const std::string expected = reference_fixed_text(x, width, decimals);
    FUZZ_CHECK(got.length >= 0 && got.length <= FIXED_TEXT_CAPACITY, "length %d", got.length);
    const std::string text(got.chars, size_t(got.length));
    FUZZ_CHECK(text == expected, "fixed_text({0x%04X, 0x%016llX}, %d, %d) = \"%.80s\"%s, not \"%.80s\"%s",
               x.sign_exponent, (unsigned long long)x.significand, width, decimals, text.c_str(),
               text.size() > 80 ? "..." : "", expected.c_str(), expected.size() > 80 ? "..." : "");
    return 0;
}

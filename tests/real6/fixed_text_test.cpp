/*
 * Checks the decimal text that fixed_text makes from an extended value, given a least width and a
 * number of decimals. A table of bit patterns with expected strings covers rounding, signs, zeros
 * and denormals; two more tests cover the largest value, with its 4933 digits, and the padding.
 * The comparisons go through text_of, which turns the returned characters and length into a
 * string. Operands are given as raw sign-exponent and significand, so no decimal literal is
 * rounded on the way in.
 */
#include <gtest/gtest.h>

#include <string>

#include "real6/real6.hpp"
#include "real6_printing.hpp"

namespace {

std::string text_of(Extended x, int width, int decimals) {
    FixedText t = fixed_text(x, width, decimals);
    // The length member bounds the text, so the string is built from that count and needs no
    // terminator.
    return std::string(t.chars, size_t(t.length));
}

struct FixedCase {
    const char* what;
    // The exponent is biased by 16383 and the leading bit is explicit: {0x3FFD,
    // 0x8000000000000000} is 2^(16381 - 16383) = 0.25.
    Extended x;
    // A least width: shorter text gets spaces on its left, longer text stays whole.
    int width;
    int decimals;
    const char* text;
};

// Expected texts worked out from the exact binary values with decimal
// arithmetic: 18 significant digits to nearest-even, then half up.
const FixedCase FIXED_CASES[] = {
    {"0.25: half up", {0x3FFD, 0x8000000000000000}, 4, 1, " 0.3"},
    {"9.96875: carries into the tens", {0x4002, 0x9F80000000000000}, 4, 1, "10.0"},
    {"0.0999999999988859", {0x3FFB, 0xCCCCCCCCC3000000}, 4, 1, " 0.1"},
    {"2.05e-12", {0x3FD8, 0x90418456787F5904}, 4, 1, " 0.0"},
    {"1000.0999985178933: longer than the width", {0x4008, 0xFA0666602F000000}, 4, 1, "1000.1"},
    {"1.0", {0x3FFF, 0x8000000000000000}, 4, 1, " 1.0"},
    {"18.000000000494765", {0x4003, 0x9000000011000000}, 4, 1, "18.0"},
    {"99.9 as stored", {0x4005, 0xC7CCCCCCCD000000}, 4, 1, "99.9"},
    {"100.000000001", {0x4005, 0xC800000009000000}, 4, 1, "100.0"},
    {"0.95 as stored lies below 0.95", {0x3FFE, 0xF333333333000000}, 4, 1, " 0.9"},
    {"0.05 to 64 bits lies above 0.05", {0x3FFA, 0xCCCCCCCCCCCCCCCD}, 4, 1, " 0.1"},
    {"0.25 - 2^-64: 18 digits first give 0.25", {0x3FFC, 0xFFFFFFFFFFFFFFFC}, 4, 1, " 0.3"},
    {"0.125: half up, not to even", {0x3FFC, 0x8000000000000000}, 0, 2, "0.13"},
    {"0.0005 to 64 bits", {0x3FF4, 0x83126E978D4FDF3B}, 0, 3, "0.001"},
    {"0.00049999", {0x3FF4, 0x8311C2CB163E5ADA}, 0, 3, "0.000"},
    {"123.456", {0x4005, 0xF6E978D4FDF3B646}, 0, 2, "123.46"},
    {"1.0, wider", {0x3FFF, 0x8000000000000000}, 8, 3, "   1.000"},
    {"0.1 as stored, 15 decimals", {0x3FFB, 0xCCCCCCCCCD000000}, 0, 15, "0.100000000000023"},
    {"0.1 as stored, 20 decimals: zeros after 18 digits", {0x3FFB, 0xCCCCCCCCCD000000}, 0, 20, "0.10000000000002273700"},
    {"no decimals, no point", {0x4005, 0xF6E978D4FDF3B646}, 5, 0, "  123"},
    {"10^18 + 5: 18-digit tie to even below", {0x403A, 0xDE0B6B3A76400050}, 0, 0, "1000000000000000000"},
    {"10^18 + 15: 18-digit tie to even above", {0x403A, 0xDE0B6B3A764000F0}, 0, 0, "1000000000000000020"},
    {"10^18 + 25: 18-digit tie to even below", {0x403A, 0xDE0B6B3A76400190}, 0, 0, "1000000000000000020"},
    {"0.500005458011177328|5, then zeros past the next nine digits, then more",
     {0x3FFE, 0x80005B91FAC10669}, 0, 18, "0.500005458011177329"},
    {"2^64", {0x403F, 0x8000000000000000}, 0, 0, "18446744073709551600"},
    {"2^64 - 1", {0x403E, 0xFFFFFFFFFFFFFFFF}, 0, 0, "18446744073709551600"},
    {"10^19 - 1: 18-digit rounding carries a place", {0x403E, 0x8AC7230489E7FFFF}, 0, 0, "10000000000000000000"},
    {"+0", {0x0000, 0}, 4, 1, " 0.0"},
    {"+0, no decimals", {0x0000, 0}, 0, 0, "0"},
    {"-0 is not below zero", {0x8000, 0}, 4, 1, " 0.0"},
    {"-0.25", {0xBFFD, 0x8000000000000000}, 6, 1, "  -0.3"},
    {"-0.125: half up on the magnitude", {0xBFFC, 0x8000000000000000}, 0, 2, "-0.13"},
    {"-1.5", {0xBFFF, 0xC000000000000000}, 0, 0, "-2"},
    {"-0.04: a negative value showing as zero", {0xBFFA, 0xA3D70A3D70A3D70A}, 4, 1, "-0.0"},
    {"-1000.0999985178933", {0xC008, 0xFA0666602F000000}, 8, 2, "-1000.10"},
    {"smallest denormal", {0x0000, 1}, 0, 20, "0.00000000000000000000"},
    {"pseudo-denormal, the value of the smallest normal", {0x0000, 0x8000000000000000}, 3, 0, "  0"},
};

// The two roundings can differ from a single one. 0.25 - 2^-64 is 0.24999999999999999994..., which
// one rounding to a tenth would show as 0.2; 18 digits first make it 0.250000000000000000, and
// half up then gives 0.3.
TEST(FixedText, RoundsTo18DigitsThenTheLastShownDigitHalfUp) {
    for (const FixedCase& c : FIXED_CASES) {
        EXPECT_EQ(text_of(c.x, c.width, c.decimals), c.text) << c.what;
    }
}

TEST(FixedText, WritesTheLargestValueInFull) {
    // (2 - 2^-63) * 2^16383 = 1.18973149535723176502...e4932: 4933 digits,
    // the first 18 rounded up from ...176|502, zeros after them.
    std::string text = text_of(Extended{0x7FFE, 0xFFFFFFFFFFFFFFFF}, 0, 1);
    // Fatal on a mismatch, because the substr calls below throw when the text ends before their
    // start position. The 2 counts the point and the single decimal.
    ASSERT_EQ(text.size(), size_t(4933 + 2));
    EXPECT_EQ(text.substr(0, 18), "118973149535723177");
    EXPECT_EQ(text.substr(18, 4933 - 18), std::string(4933 - 18, '0'));
    EXPECT_EQ(text.substr(4933), ".0");

    // Sign, digits, point and 20 decimals make 4955 characters, far beyond the width of 64, so no
    // padding comes before the minus.
    std::string negative = text_of(Extended{0xFFFE, 0xFFFFFFFFFFFFFFFF}, 64, 20);
    EXPECT_EQ(negative.size(), size_t(1 + 4933 + 1 + 20));
    EXPECT_EQ(negative.substr(0, 4), "-118");
}

TEST(FixedText, PadsToTheWidthAndNeverCuts) {
    Extended one = {0x3FFF, 0x8000000000000000};
    EXPECT_EQ(text_of(one, 0, 1), "1.0");
    EXPECT_EQ(text_of(one, 3, 1), "1.0");
    // A negative width asks for no padding, just as 0 does.
    EXPECT_EQ(text_of(one, -5, 1), "1.0");
    // "1.0" takes 3 of the 64 characters, which leaves 61 spaces.
    EXPECT_EQ(text_of(one, 64, 1), std::string(61, ' ') + "1.0");
    EXPECT_EQ(text_of(one, 4, 20), "1.00000000000000000000");
}

}  // namespace

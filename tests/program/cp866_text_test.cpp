// The compile-time conversion of the program's texts.
#include <gtest/gtest.h>

#include "screen/cp866_text.hpp"

namespace {

TEST(Cp866Text, MapsTheRussianAlphabetAndKeepsAscii) {
    constexpr auto upper = cp866("АБЯЁ");
    // The lowercase letters fall in two blocks, п ending one at AF and р starting the next at E0;
    // ё sits apart from both at F1.
    constexpr auto lower = cp866("абпрсяё");
    constexpr auto ascii = cp866("\"/? -+.:");
    EXPECT_EQ(upper.view(), "\x80\x81\x9F\xF0");
    EXPECT_EQ(lower.view(), "\xA0\xA1\xAF\xE0\xE1\xEF\xF1");
    EXPECT_EQ(ascii.view(), "\"/? -+.:");
    static_assert(cp866("").length == 0);
    static_assert(cp866("Такт").length == 4);
}

}  // namespace

/*
 * Runs each row of a small table through run_error_text and checks that the code and the 32-bit
 * location come out as one line of a fixed length.
 */
#include "platform/core/run_error_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

struct TextCase {
    int code;
    uint32_t location;
    const char* text;
};

const TextCase TEXT_CASES[] = {
    {200, 0x12AB0C3F, "Runtime error 200 at 12AB:0C3F.\r\n"},
    {5, 0x00000000, "Runtime error 005 at 0000:0000.\r\n"},  // three digits, always
    {215, 0xFFFFFFFF, "Runtime error 215 at FFFF:FFFF.\r\n"},
    {207, 0x0001A0F0, "Runtime error 207 at 0001:A0F0.\r\n"},  // segment the high half
};

TEST(RunErrorText, CodeInThreeDigitsAndLocationAsSegmentAndOffsetInUpperCaseHex) {
    for (const TextCase& c : TEXT_CASES) {
        SCOPED_TRACE(c.text);
        char out[RUN_ERROR_TEXT_LENGTH + 1];
        // The buffer has one byte more than the text, and the '#' in it must survive, so even a
        // terminating NUL would fail the test.
        std::fill(std::begin(out), std::end(out), '#');
        const int length = run_error_text(c.code, c.location, out);
        EXPECT_EQ(length, RUN_ERROR_TEXT_LENGTH);
        EXPECT_EQ(std::string(out, size_t(length)), c.text);
        EXPECT_EQ(out[RUN_ERROR_TEXT_LENGTH], '#');  // nothing beyond the text
    }
}

}  // namespace

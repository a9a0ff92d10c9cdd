// Code page 866 to the terminal's character set and back.

#include "platform/core/charset.hpp"

#include <gtest/gtest.h>
#include <iconv.h>

#include <clocale>
#include <string>

namespace {

// The bytes put out for one code page 866 byte, cut by out_length rather than by a closing zero.
std::string shown(const Charset& c, uint8_t byte) {
    return std::string(c.out[byte], c.out_length[byte]);
}

// glibc's own conversion of one code page 866 byte; empty when it fails.
std::string glibc_conversion(const char* to, uint8_t byte) {
    // iconv_open takes the target first and the source second.
    iconv_t converter = iconv_open(to, "CP866");
    // EXPECT, because ASSERT can only be used in a function that returns void.
    EXPECT_NE(converter, reinterpret_cast<iconv_t>(-1)) << to;
    char in = static_cast<char>(byte);
    char out[8];
    char* in_ptr = &in;
    char* out_ptr = out;
    size_t in_left = 1, out_left = sizeof out;
    // iconv moves out_ptr past what it wrote, so its distance from out is the length of the
    // result.
    size_t status = iconv(converter, &in_ptr, &in_left, &out_ptr, &out_left);
    // Closed before the status is looked at, so that the failing path releases the converter too.
    iconv_close(converter);
    if (status == static_cast<size_t>(-1)) return "";
    return std::string(out, static_cast<size_t>(out_ptr - out));
}

TEST(Charset, Utf8TableAgreesWithGlibcOutsideTheControlRange) {
    Charset c = utf8_charset();
    EXPECT_TRUE(c.utf8);
    // An int counter, since a uint8_t would wrap from 255 to 0 and never reach 0x100.
    for (int byte = 0x20; byte < 0x100; ++byte) {
        if (byte == 0x7F) continue;  // glibc gives DEL, which shows nothing; we show the house
        SCOPED_TRACE(byte);
        EXPECT_EQ(shown(c, static_cast<uint8_t>(byte)),
                  glibc_conversion("UTF-8", static_cast<uint8_t>(byte)));
    }
}

TEST(Charset, ControlRangeAndDelShowThePcGlyphs) {
    // glibc passes these through as controls, which would act or shift the row.
    struct Glyph {
        uint8_t byte;
        const char* utf8;
    };
    const Glyph glyphs[] = {
        {0x00, " "},      {0x01, "\u263A"}, {0x02, "\u263B"}, {0x03, "\u2665"},
        {0x07, "\u2022"}, {0x08, "\u25D8"}, {0x0A, "\u25D9"}, {0x0D, "\u266A"},
        {0x10, "\u25BA"}, {0x1B, "\u2190"}, {0x1F, "\u25BC"}, {0x7F, "\u2302"},
    };
    Charset c = utf8_charset();
    for (const Glyph& g : glyphs) EXPECT_EQ(shown(c, g.byte), g.utf8) << int(g.byte);
    // The code point lookup has to name the same glyphs as the UTF-8 table.
    EXPECT_EQ(cp866_to_unicode(0x7F), 0x2302u);
    EXPECT_EQ(cp866_to_unicode(0x01), 0x263Au);
}

TEST(Charset, UnicodeBackToCodePage866) {
    struct Pair {
        uint32_t code_point;
        uint8_t byte;
    };
    // A byte of 0 means the code point has no place. That includes 0x263A and 0x2302, although
    // bytes 0x01 and 0x7F are shown as them: the glyphs of the control range do not convert back.
    const Pair pairs[] = {
        {'A', 'A'},     {';', ';'},     {0x0410, 0x80}, {0x042F, 0x9F}, {0x0430, 0xA0},
        {0x043F, 0xAF}, {0x0440, 0xE0}, {0x044F, 0xEF}, {0x0401, 0xF0}, {0x0451, 0xF1},
        {0x2554, 0xC9}, {0x2550, 0xCD}, {0x2116, 0xFC}, {0x00A0, 0xFF}, {0x25A0, 0xFE},
        {0x263A, 0},    {0x2302, 0},    {0x00E9, 0},    {0x1F600, 0},
    };
    for (const Pair& p : pairs) EXPECT_EQ(unicode_to_cp866(p.code_point), p.byte) << p.code_point;
    // The round trip therefore starts at 0x80, where each byte must return to itself.
    for (int byte = 0x80; byte < 0x100; ++byte)
        EXPECT_EQ(unicode_to_cp866(cp866_to_unicode(static_cast<uint8_t>(byte))), byte);
}

TEST(Charset, Koi8rTablesFromIconv) {
    Charset c;
    // ASSERT, because c starts uninitialised and its tables mean nothing if the call fails.
    ASSERT_TRUE(codeset_charset("KOI8-R", c));
    EXPECT_FALSE(c.utf8);
    struct Cell {
        uint8_t cp866;
        uint8_t koi8;
    };
    // Pairs of a code page 866 byte and the KOI8-R byte expected for it; '?' stands in where no
    // single byte will do, and 0x00 becomes a blank.
    const Cell cells[] = {
        {0xC9, 0xA5}, {0xCD, 0xA0}, {0xBB, 0xA8},                // ╔═╗
        {0x80, 0xE1}, {0xA0, 0xC1}, {0xE7, 0xDE}, {0x97, 0xFE},  // А а ч Ч
        {0xF0, 0xB3}, {0xF1, 0xA3},                              // Ё ё
        {'A', 'A'},   {'+', '+'},   {0xFC, '?'},                 // № would be "No", two cells
        {0x01, '?'},  {0x7F, '?'},  {0x00, ' '},
    };
    for (const Cell& cell : cells) {
        // One byte for each cell, so a replaced character cannot shift the rest of the row.
        EXPECT_EQ(c.out_length[cell.cp866], 1) << int(cell.cp866);
        EXPECT_EQ(static_cast<uint8_t>(c.out[cell.cp866][0]), cell.koi8) << int(cell.cp866);
    }
    // The in table runs the other way, from terminal byte to code page 866: 0xA0 goes out as 0xC1,
    // and 0xC1 comes in as 0xA0.
    EXPECT_EQ(c.in[0xC1], 0xA0);  // а typed
    EXPECT_EQ(c.in[0xDE], 0xE7);  // ч typed
    EXPECT_EQ(c.in[0xA5], 0xC9);
    EXPECT_EQ(c.in[0x78], 'x');
}

TEST(Charset, Cp1251HasNoBoxDrawing) {
    Charset c;
    ASSERT_TRUE(codeset_charset("CP1251", c));
    // The double corner that KOI8-R has at 0xA5 is missing here and falls back to '?'.
    EXPECT_EQ(c.out[0xC9][0], '?');
    EXPECT_EQ(static_cast<uint8_t>(c.out[0x80][0]), 0xC0);  // А
    // Unlike KOI8-R, this set has the character as a single byte, so 0xFC and 0xB9 map to each
    // other both ways.
    EXPECT_EQ(static_cast<uint8_t>(c.out[0xFC][0]), 0xB9);  // №
    EXPECT_EQ(c.in[0xB9], 0xFC);
}

TEST(Charset, UnknownCodesetIsRefused) {
    // Starts out as UTF-8, so the flag checked after the refused call shows that it was left
    // alone.
    Charset c = utf8_charset();
    EXPECT_FALSE(codeset_charset("NO-SUCH-CODESET", c));
    EXPECT_TRUE(c.utf8);
}

TEST(Charset, CLocaleCountsAsUtf8) {
    // Copied into a string because a later setlocale call may overwrite the returned text. The
    // locale belongs to the whole process and is put back at the end for the tests that follow.
    std::string saved = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
    Charset c = locale_charset();
    EXPECT_TRUE(c.utf8);
    EXPECT_EQ(shown(c, 0x80), "\u0410");
    // A system without this locale returns null, and the check is then skipped rather than failed.
    if (std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr) {
        EXPECT_TRUE(locale_charset().utf8);
    }
    std::setlocale(LC_CTYPE, saved.c_str());
}

}  // namespace

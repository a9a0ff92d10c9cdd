// The charset. The input is a codeset number, a code point and a text in code
// page 866. Properties:
// - cp866_to_unicode and unicode_to_cp866 are each other's inverse: every
//   byte from 0x20 up comes back from its code point, the PC glyphs of the
//   control range and 0x7F come back as no byte, and a code point that has a
//   byte shows as that code point;
// - the bytes that show a cell are one column of ink: UTF-8 that decodes (by
//   the decoder below, not the program's) to the cell's code point, or one
//   byte that is no control byte; the typed-byte table is their inverse;
// - the text shown on the terminal and typed back through the key decoder
//   gives the text again, less what cannot be typed.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "fuzz_check.hpp"
#include "platform/core/charset.hpp"
#include "platform/core/key_decoder.hpp"

namespace {

// 8-bit codesets that glibc's iconv knows and that keep ASCII as it is.
constexpr const char* CODESETS[] = {"KOI8-R",     "KOI8-U",     "KOI8-RU",    "CP1251", "CP866",
                                    "IBM866",     "CP855",      "ISO-8859-5", "MACCYRILLIC",
                                    "ISO-8859-1", "ISO-8859-15", "CP1252"};
constexpr int CODESET_COUNT = sizeof CODESETS / sizeof CODESETS[0];

const std::vector<Charset>& all_charsets() {
    static const std::vector<Charset> charsets = [] {
        std::vector<Charset> list{utf8_charset()};
        for (const char* name : CODESETS) {
            Charset c;
            FUZZ_CHECK(codeset_charset(name, c), "iconv does not know %s", name);
            list.push_back(c);
        }
        return list;
    }();
    return charsets;
}

/// The code point of one UTF-8 character of `length` bytes; -1 when malformed or overlong.
long decode_utf8(const char* bytes, int length) {
    const auto byte = [&](int i) { return static_cast<unsigned char>(bytes[i]); };
    const auto continuation = [&](int i) { return (byte(i) & 0xC0) == 0x80; };
    if (length == 1) return byte(0) < 0x80 ? byte(0) : -1;
    if (length == 2 && (byte(0) & 0xE0) == 0xC0 && continuation(1)) {
        const long c = long(byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
        return c >= 0x80 ? c : -1;
    }
    if (length == 3 && (byte(0) & 0xF0) == 0xE0 && continuation(1) && continuation(2)) {
        const long c = long(byte(0) & 0x0F) << 12 | long(byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
        return c >= 0x800 && (c < 0xD800 || c > 0xDFFF) ? c : -1;
    }
    return -1;
}

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

void expect_round_trip(uint8_t byte) {
    const uint32_t code_point = cp866_to_unicode(byte);
    const uint8_t back = unicode_to_cp866(code_point);
    if (byte == 0) {
        FUZZ_CHECK(code_point == ' ', "byte 0 shows as U+%04X, not a blank", code_point);
    } else if (byte < 0x20 || byte == 0x7F) {
        FUZZ_CHECK(code_point >= 0x80 && back == 0, "byte %d shows as U+%04X, which comes back as %d", byte,
                   code_point, back);
    } else {
        FUZZ_CHECK(back == byte && (byte >= 0x80 || code_point == byte),
                   "byte %d shows as U+%04X, which comes back as %d", byte, code_point, back);
    }
}

void expect_code_point_round_trip(uint32_t code_point) {
    const uint8_t byte = unicode_to_cp866(code_point);
    if (code_point < 0x80) {
        FUZZ_CHECK(byte == code_point, "U+%04X gives byte %d", code_point, byte);
    } else if (byte != 0) {
        FUZZ_CHECK(byte >= 0x80 && cp866_to_unicode(byte) == code_point,
                   "U+%04X gives byte %d, which shows as U+%04X", code_point, byte, cp866_to_unicode(byte));
    }
}

void expect_cell_shown(const Charset& c, uint8_t byte) {
    const int length = c.out_length[byte];
    if (c.utf8) {
        FUZZ_CHECK(length >= 1 && length <= 3, "byte %d goes out as %d bytes", byte, length);
        const long decoded = decode_utf8(c.out[byte], length);
        FUZZ_CHECK(decoded == long(cp866_to_unicode(byte)), "byte %d goes out as %ld (-1: no UTF-8), not U+%04X",
                   byte, decoded, cp866_to_unicode(byte));
        FUZZ_CHECK(!is_control(static_cast<unsigned char>(c.out[byte][0])), "byte %d goes out as a control",
                   byte);
        return;
    }
    FUZZ_CHECK(length == 1, "byte %d goes out as %d bytes in an 8-bit codeset", byte, length);
    const unsigned char shown = static_cast<unsigned char>(c.out[byte][0]);
    FUZZ_CHECK(!is_control(shown), "byte %d goes out as the control byte %d", byte, shown);
    if (byte == 0) FUZZ_CHECK(shown == ' ', "byte 0 goes out as %d", shown);
    if (byte >= 0x20 && byte < 0x7F) FUZZ_CHECK(shown == byte, "ASCII %d goes out as %d", byte, shown);
    if (is_control(byte) && byte != 0) FUZZ_CHECK(shown == '?', "control glyph %d goes out as %d", byte, shown);
    if (shown >= 0x80) FUZZ_CHECK(c.in[shown] == byte, "%d goes out as %d, which types %d", byte, shown, c.in[shown]);
}

/// What typing the cell's glyph gives back: its byte, or nothing where no key types it.
void expected_typed(const Charset& c, uint8_t byte, std::vector<uint8_t>& keys) {
    if (c.utf8) {
        if (byte == 0) keys.push_back(' ');
        else if (!is_control(byte)) keys.push_back(byte);
        return;
    }
    const unsigned char shown = static_cast<unsigned char>(c.out[byte][0]);
    keys.push_back(shown < 0x80 ? shown : byte);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<Charset>& charsets = all_charsets();
    FuzzedDataProvider input(data, size);
    const Charset& charset = charsets[input.ConsumeIntegralInRange<size_t>(0, CODESET_COUNT)];
    expect_code_point_round_trip(input.ConsumeIntegral<uint32_t>());
    const std::vector<uint8_t> text = input.ConsumeRemainingBytes<uint8_t>();

    KeyDecoder decoder;
    decoder_init(decoder, &charset);
    std::vector<uint8_t> expected, typed;
    for (uint8_t byte : text) {
        expect_round_trip(byte);
        expect_cell_shown(charset, byte);
        expected_typed(charset, byte, expected);
        for (int i = 0; i < charset.out_length[byte]; ++i)
            decoder_feed(decoder, static_cast<uint8_t>(charset.out[byte][i]), 0);
        while (decoder_has_key(decoder)) typed.push_back(decoder_take_key(decoder));
    }
    FUZZ_CHECK(!decoder_pending(decoder), "the text typed back leaves a character pending");
    size_t first = 0;
    while (first < typed.size() && first < expected.size() && typed[first] == expected[first]) ++first;
    FUZZ_CHECK(typed == expected, "the text typed back gives %zu bytes instead of %zu; at %zu %d instead of %d",
               typed.size(), expected.size(), first, first < typed.size() ? typed[first] : -1,
               first < expected.size() ? expected[first] : -1);
    return 0;
}

// Code page 866, the program's own character set, and the terminal's.
#pragma once

#include <cstdint>

#include "platform/core/platform_core.hpp"

/// How code page 866 cells go out to the terminal and how typed bytes come back.
struct Charset {
    bool utf8;                // the terminal speaks UTF-8 (the C locale counts as UTF-8)
    char out[256][4];         // terminal bytes for each code page 866 byte
    uint8_t out_length[256];  // 1 to 3
    uint8_t in[256];          // 8-bit codesets: code page 866 byte of each terminal byte; 0 = none
};

/// Unicode code point shown for a code page 866 byte (the PC glyphs, 0x7F as U+2302).
uint32_t cp866_to_unicode(uint8_t byte);
/// Code page 866 byte of a code point; 0 when it has none.
uint8_t unicode_to_cp866(uint32_t code_point);

/// The built-in UTF-8 charset.
Charset utf8_charset();
/// Builds the charset of an 8-bit codeset with iconv, '?' where a character
/// cannot be shown. False when iconv does not know the codeset.
bool codeset_charset(const char* codeset, Charset& result);
/// The charset for the current LC_CTYPE (after setlocale): UTF-8 for UTF-8
/// and the C locale, iconv tables otherwise, UTF-8 again if iconv fails.
Charset locale_charset();

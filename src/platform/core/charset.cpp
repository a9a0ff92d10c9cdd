// Code page 866 and the terminal's character set.

#include "platform/core/charset.hpp"

#include <iconv.h>
#include <langinfo.h>

#include <cstring>

// What each code page 866 byte looks like on the screen. The control range
// shows the PC's glyphs rather than acting, and 0x7F is the house, because the
// program's cells are always one column of ink.
// clang-format off
static constexpr uint16_t CP866_GLYPHS[256] = {
    // 0x00: blank, then the PC glyphs of the control codes
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00 blank ☺ ☻ ♥ ♦ ♣ ♠ •
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 08 ◘ ○ ◙ ♂ ♀ ♪ ♫ ☼
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10 ► ◄ ↕ ‼ ¶ § ▬ ↨
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 18 ↑ ↓ → ← ∟ ↔ ▲ ▼
    // 0x20-0x7E: ASCII
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  // 20 blank ! " # $ % & '
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,  // 28 ( ) * + , - . /
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 30 0 1 2 3 4 5 6 7
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,  // 38 8 9 : ; < = > ?
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 40 @ A B C D E F G
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,  // 48 H I J K L M N O
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 50 P Q R S T U V W
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,  // 58 X Y Z [ \ ] ^ _
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 60 ` a b c d e f g
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,  // 68 h i j k l m n o
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 70 p q r s t u v w
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,  // 78 x y z { | } ~ ⌂
    // 0x80: А-Я
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // 80 А Б В Г Д Е Ж З
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  // 88 И Й К Л М Н О П
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  // 90 Р С Т У Ф Х Ц Ч
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  // 98 Ш Щ Ъ Ы Ь Э Ю Я
    // 0xA0: а-п
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // A0 а б в г д е ж з
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  // A8 и й к л м н о п
    // 0xB0: shades and box drawing
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0 ░ ▒ ▓ │ ┤ ╡ ╢ ╖
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8 ╕ ╣ ║ ╗ ╝ ╜ ╛ ┐
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0 └ ┴ ┬ ├ ─ ┼ ╞ ╟
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8 ╚ ╔ ╩ ╦ ╠ ═ ╬ ╧
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0 ╨ ╤ ╥ ╙ ╘ ╒ ╓ ╫
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8 ╪ ┘ ┌ █ ▄ ▌ ▐ ▀
    // 0xE0: р-я
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  // E0 р с т у ф х ц ч
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,  // E8 ш щ ъ ы ь э ю я
    // 0xF0: Ё ё Є є Ї ї Ў ў ° ∙ · √ № ¤ ■ and the no-break space
    0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E,  // F0 Ё ё Є є Ї ї Ў ў
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0,  // F8 ° ∙ · √ № ¤ ■ nbsp
};
// clang-format on

uint32_t cp866_to_unicode(uint8_t byte) { return CP866_GLYPHS[byte]; }

uint8_t unicode_to_cp866(uint32_t code_point) {
    if (code_point < 0x80) return static_cast<uint8_t>(code_point);
    for (int byte = 0x80; byte < 256; ++byte)
        if (CP866_GLYPHS[byte] == code_point) return static_cast<uint8_t>(byte);
    return 0;
}

// Code points here are below U+10000, so three bytes at most.
static uint8_t encode_utf8(uint32_t code_point, char* out) {
    if (code_point < 0x80) {
        out[0] = static_cast<char>(code_point);
        return 1;
    }
    if (code_point < 0x800) {
        out[0] = static_cast<char>(0xC0 | (code_point >> 6));
        out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
        return 2;
    }
    out[0] = static_cast<char>(0xE0 | (code_point >> 12));
    out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 3;
}

Charset utf8_charset() {
    Charset c{};
    c.utf8 = true;
    for (int byte = 0; byte < 256; ++byte) {
        c.out_length[byte] = encode_utf8(CP866_GLYPHS[byte], c.out[byte]);
        c.in[byte] = byte < 0x80 ? static_cast<uint8_t>(byte) : 0;
    }
    return c;
}

bool codeset_charset(const char* codeset, Charset& result) {
    iconv_t converter = iconv_open(codeset, "CP866");
    if (converter == reinterpret_cast<iconv_t>(-1)) return false;
    Charset c{};
    c.utf8 = false;
    for (int byte = 0; byte < 256; ++byte) {
        char glyph = '?';
        if (byte == 0) {
            glyph = ' ';
        } else if (byte >= 0x20 && byte != 0x7F) {
            // The control range would convert to controls, which act instead
            // of showing; those cells stay '?'.
            char in_byte = static_cast<char>(byte);
            char converted[8];
            char* in_ptr = &in_byte;
            char* out_ptr = converted;
            size_t in_left = 1, out_left = sizeof converted;
            iconv(converter, nullptr, nullptr, nullptr, nullptr);  // a fresh shift state
            size_t status = iconv(converter, &in_ptr, &in_left, &out_ptr, &out_left);
            // A cell is one column: a character that comes out as several bytes
            // ("No" for №) would push the rest of the row along.
            if (status != static_cast<size_t>(-1) && in_left == 0 && out_ptr - converted == 1)
                glyph = converted[0];
        }
        c.out[byte][0] = glyph;
        c.out_length[byte] = 1;
        if (byte < 0x80) c.in[byte] = static_cast<uint8_t>(byte);
    }
    for (int byte = 0x80; byte < 256; ++byte) {
        uint8_t shown = static_cast<uint8_t>(c.out[byte][0]);
        if (shown >= 0x80) c.in[shown] = static_cast<uint8_t>(byte);
    }
    iconv_close(converter);
    result = c;
    return true;
}

// The C locale nearly always means "nothing configured" on a UTF-8 terminal;
// '?' for every Cyrillic cell would wipe out every text of the program.
static bool is_utf8_or_plain_ascii(const char* codeset) {
    static constexpr const char* NAMES[] = {"UTF-8",    "utf8",  "ANSI_X3.4-1968",
                                            "US-ASCII", "ASCII", ""};
    for (const char* name : NAMES)
        if (std::strcmp(codeset, name) == 0) return true;
    return false;
}

Charset locale_charset() {
    const char* codeset = nl_langinfo(CODESET);
    if (codeset == nullptr || is_utf8_or_plain_ascii(codeset)) return utf8_charset();
    Charset c;
    if (codeset_charset(codeset, c)) return c;
    return utf8_charset();
}

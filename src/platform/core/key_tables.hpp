// The key decoder's data: the keys without a character code and their BIOS
// scan codes, the escape sequences that terminals send for them, and the keys
// under the letters and digits that Alt reports. Included only by
// key_decoder.cpp, which holds the logic; these are rows to read, not code.
// tests/core/key_decoder_test.cpp tests them through the decoder.
//
// One table of sequences serves every terminal family we know (xterm in
// normal and application mode, VTE, konsole, kitty's legacy mode, rxvt, the
// Linux console, tmux and screen).
#pragma once

#include <cstdint>

#include "platform/core/platform_core.hpp"

// ---- Keys and their scan codes -------------------------------------------------

// clang-format off
enum Key : uint8_t {
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    UP, DOWN, LEFT, RIGHT, HOME, END, PAGE_UP, PAGE_DOWN, INSERT, DELETE,
    BACK_TAB,
    KEY_COUNT
};
// clang-format on

enum Modifier : uint8_t { SHIFT = 1, ALT = 2, CTRL = 4 };

/// What the standard BIOS keyboard service reports for a key, alone and with
/// each modifier; 0 where it reports nothing (the extended service's keys).
struct KeyScanCodes {
    Key key;
    uint8_t plain, shift, ctrl, alt;
};

// clang-format off
constexpr KeyScanCodes SCAN_CODES[KEY_COUNT] = {
    // key      plain shift ctrl  alt
    {F1,          59,   84,   94, 104},
    {F2,          60,   85,   95, 105},
    {F3,          61,   86,   96, 106},
    {F4,          62,   87,   97, 107},
    {F5,          63,   88,   98, 108},
    {F6,          64,   89,   99, 109},
    {F7,          65,   90,  100, 110},
    {F8,          66,   91,  101, 111},
    {F9,          67,   92,  102, 112},
    {F10,         68,   93,  103, 113},
    {F11,          0,    0,    0,   0},  // extended-only
    {F12,          0,    0,    0,   0},  // extended-only
    {UP,          72,   72,  141, 152},
    {DOWN,        80,   80,  145, 160},
    {LEFT,        75,   75,  115, 155},
    {RIGHT,       77,   77,  116, 157},
    {HOME,        71,   71,  119, 151},
    {END,         79,   79,  117, 159},
    {PAGE_UP,     73,   73,  132, 153},
    {PAGE_DOWN,   81,   81,  118, 161},
    {INSERT,      82,   82,  146, 162},
    {DELETE,      83,   83,  147, 163},
    {BACK_TAB,    15,   15,    0,   0},  // Shift+Tab; Ctrl+Tab and Alt+Tab are extended-only
};
// clang-format on

/// Ctrl+2, which Ctrl+Space is too: 0 then this, never a lone 0.
constexpr uint8_t CTRL_2_SCAN_CODE = 3;

// ---- The sequences ----------------------------------------------------------------
// A modifier parameter is taken out before the table is searched: CSI 1;5A is
// looked up as CSI 1A with Ctrl, CSI 15;2~ as CSI 15~ with Shift, konsole's
// SS3 3P as SS3 P with Alt. An ESC in front of a whole sequence (rxvt) is Alt.

struct KeySequence {
    const char* bytes;
    Key key;
    uint8_t modifiers;  // implied by the sequence itself
};

// clang-format off
constexpr KeySequence KEY_SEQUENCES[] = {
    // xterm, VTE, konsole, kitty, tmux, screen: normal mode, application mode,
    // and the form that carries a modifier (CSI 1;m A)
    {"\033[A",    UP,        0},
    {"\033OA",    UP,        0},
    {"\033[1A",   UP,        0},
    {"\033[B",    DOWN,      0},
    {"\033OB",    DOWN,      0},
    {"\033[1B",   DOWN,      0},
    {"\033[C",    RIGHT,     0},
    {"\033OC",    RIGHT,     0},
    {"\033[1C",   RIGHT,     0},
    {"\033[D",    LEFT,      0},
    {"\033OD",    LEFT,      0},
    {"\033[1D",   LEFT,      0},
    {"\033[H",    HOME,      0},
    {"\033OH",    HOME,      0},
    {"\033[1H",   HOME,      0},
    {"\033[F",    END,       0},
    {"\033OF",    END,       0},
    {"\033[1F",   END,       0},
    {"\033OP",    F1,        0},
    {"\033[1P",   F1,        0},
    {"\033OQ",    F2,        0},
    {"\033[1Q",   F2,        0},
    {"\033OR",    F3,        0},
    {"\033[1R",   F3,        0},
    {"\033OS",    F4,        0},
    {"\033[1S",   F4,        0},
    {"\033[15~",  F5,        0},
    {"\033[17~",  F6,        0},
    {"\033[18~",  F7,        0},
    {"\033[19~",  F8,        0},
    {"\033[20~",  F9,        0},
    {"\033[21~",  F10,       0},
    {"\033[23~",  F11,       0},
    {"\033[24~",  F12,       0},
    {"\033[2~",   INSERT,    0},
    {"\033[3~",   DELETE,    0},
    {"\033[5~",   PAGE_UP,   0},
    {"\033[6~",   PAGE_DOWN, 0},
    {"\033[Z",    BACK_TAB,  0},
    // tmux, screen, the Linux console: Home and End as tilde keys
    {"\033[1~",   HOME,      0},
    {"\033[4~",   END,       0},
    // rxvt: F1-F4 (also xterm's VT220 keys), Home and End
    {"\033[11~",  F1,        0},
    {"\033[12~",  F2,        0},
    {"\033[13~",  F3,        0},
    {"\033[14~",  F4,        0},
    {"\033[7~",   HOME,      0},
    {"\033[8~",   END,       0},
    // rxvt: "$" ends the Shift forms, "^" the Ctrl forms, "@" both
    {"\033[2$",   INSERT,    SHIFT},
    {"\033[3$",   DELETE,    SHIFT},
    {"\033[5$",   PAGE_UP,   SHIFT},
    {"\033[6$",   PAGE_DOWN, SHIFT},
    {"\033[7$",   HOME,      SHIFT},
    {"\033[8$",   END,       SHIFT},
    {"\033[23$",  F11,       SHIFT},
    {"\033[24$",  F12,       SHIFT},
    {"\033[2^",   INSERT,    CTRL},
    {"\033[3^",   DELETE,    CTRL},
    {"\033[5^",   PAGE_UP,   CTRL},
    {"\033[6^",   PAGE_DOWN, CTRL},
    {"\033[7^",   HOME,      CTRL},
    {"\033[8^",   END,       CTRL},
    {"\033[2@",   INSERT,    CTRL | SHIFT},
    {"\033[3@",   DELETE,    CTRL | SHIFT},
    {"\033[5@",   PAGE_UP,   CTRL | SHIFT},
    {"\033[6@",   PAGE_DOWN, CTRL | SHIFT},
    {"\033[7@",   HOME,      CTRL | SHIFT},
    {"\033[8@",   END,       CTRL | SHIFT},
    {"\033[11^",  F1,        CTRL},
    {"\033[12^",  F2,        CTRL},
    {"\033[13^",  F3,        CTRL},
    {"\033[14^",  F4,        CTRL},
    {"\033[15^",  F5,        CTRL},
    {"\033[17^",  F6,        CTRL},
    {"\033[18^",  F7,        CTRL},
    {"\033[19^",  F8,        CTRL},
    {"\033[20^",  F9,        CTRL},
    {"\033[21^",  F10,       CTRL},
    {"\033[a",    UP,        SHIFT},
    {"\033[b",    DOWN,      SHIFT},
    {"\033[c",    RIGHT,     SHIFT},
    {"\033[d",    LEFT,      SHIFT},
    {"\033Oa",    UP,        CTRL},
    {"\033Ob",    DOWN,      CTRL},
    {"\033Oc",    RIGHT,     CTRL},
    {"\033Od",    LEFT,      CTRL},
    // rxvt and the Linux console number Shift+F3...F10 on from 25 (elsewhere
    // F13-F20). Their Shift+F1 and F2 are 23 and 24, which are F11 and F12 to
    // everyone else, so those two give nothing.
    {"\033[25~",  F3,        SHIFT},
    {"\033[26~",  F4,        SHIFT},
    {"\033[28~",  F5,        SHIFT},
    {"\033[29~",  F6,        SHIFT},
    {"\033[31~",  F7,        SHIFT},
    {"\033[32~",  F8,        SHIFT},
    {"\033[33~",  F9,        SHIFT},
    {"\033[34~",  F10,       SHIFT},
    {"\033[25^",  F3,        CTRL | SHIFT},
    {"\033[26^",  F4,        CTRL | SHIFT},
    {"\033[28^",  F5,        CTRL | SHIFT},
    {"\033[29^",  F6,        CTRL | SHIFT},
    {"\033[31^",  F7,        CTRL | SHIFT},
    {"\033[32^",  F8,        CTRL | SHIFT},
    {"\033[33^",  F9,        CTRL | SHIFT},
    {"\033[34^",  F10,       CTRL | SHIFT},
    // the Linux console: F1-F5
    {"\033[[A",   F1,        0},
    {"\033[[B",   F2,        0},
    {"\033[[C",   F3,        0},
    {"\033[[D",   F4,        0},
    {"\033[[E",   F5,        0},
};
// clang-format on

/// The keypad in application mode, which screen sends even in normal mode:
/// the character of each key.
struct KeypadSequence {
    const char* bytes;
    char character;
};

// clang-format off
constexpr KeypadSequence KEYPAD_SEQUENCES[] = {
    {"\033Ok", '+'}, {"\033Om", '-'}, {"\033OM", '\r'}, {"\033Oj", '*'}, {"\033Oo", '/'},
    {"\033On", '.'}, {"\033Ol", ','}, {"\033OX", '='},
    {"\033Op", '0'}, {"\033Oq", '1'}, {"\033Or", '2'}, {"\033Os", '3'}, {"\033Ot", '4'},
    {"\033Ou", '5'}, {"\033Ov", '6'}, {"\033Ow", '7'}, {"\033Ox", '8'}, {"\033Oy", '9'},
};
// clang-format on

// ---- Alt with a character key ----------------------------------------------------

/// The scan code that Alt with a letter reports; Shift does not change it.
struct AltLetter {
    char letter;
    uint8_t scan_code;
};

// clang-format off
constexpr AltLetter ALT_LETTERS[26] = {
    {'a', 30}, {'b', 48}, {'c', 46}, {'d', 32}, {'e', 18}, {'f', 33}, {'g', 34},
    {'h', 35}, {'i', 23}, {'j', 36}, {'k', 37}, {'l', 38}, {'m', 50}, {'n', 49},
    {'o', 24}, {'p', 25}, {'q', 16}, {'r', 19}, {'s', 31}, {'t', 20}, {'u', 22},
    {'v', 47}, {'w', 17}, {'x', 45}, {'y', 21}, {'z', 44},
};
// clang-format on

/// The top row of keys, from 1 to =: the key, the sign Shift gives it, and the
/// scan code that Alt with either reports.
struct AltTopRowKey {
    char key, shifted;
    uint8_t scan_code;
};

// clang-format off
constexpr AltTopRowKey ALT_TOP_ROW[] = {
    {'1', '!', 120}, {'2', '@', 121}, {'3', '#', 122}, {'4', '$', 123},
    {'5', '%', 124}, {'6', '^', 125}, {'7', '&', 126}, {'8', '*', 127},
    {'9', '(', 128}, {'0', ')', 129}, {'-', '_', 130}, {'=', '+', 131},
};
// clang-format on

/// The key under each Russian letter on the PC keyboard (ЙЦУКЕН), for Alt,
/// which reports the physical key: Alt+ч is Alt+X.
struct RussianLetterKey {
    char32_t letter;  // lower case; the capital is 0x20 below it
    char key;
};

// clang-format off
constexpr RussianLetterKey RUSSIAN_LETTER_KEYS[32] = {
    {U'а', 'f'}, {U'б', ','}, {U'в', 'd'}, {U'г', 'u'},
    {U'д', 'l'}, {U'е', 't'}, {U'ж', ';'}, {U'з', 'p'},
    {U'и', 'b'}, {U'й', 'q'}, {U'к', 'r'}, {U'л', 'k'},
    {U'м', 'v'}, {U'н', 'y'}, {U'о', 'j'}, {U'п', 'g'},
    {U'р', 'h'}, {U'с', 'c'}, {U'т', 'n'}, {U'у', 'e'},
    {U'ф', 'a'}, {U'х', '['}, {U'ц', 'w'}, {U'ч', 'x'},
    {U'ш', 'i'}, {U'щ', 'o'}, {U'ъ', ']'}, {U'ы', 's'},
    {U'ь', 'm'}, {U'э', '\''}, {U'ю', '.'}, {U'я', 'z'},
};
// clang-format on

// The decoder finds a key's row by its index; the labels must say the same.
constexpr bool rows_in_order() {
    for (int i = 0; i < KEY_COUNT; ++i)
        if (SCAN_CODES[i].key != i) return false;
    for (int i = 0; i < 26; ++i)
        if (ALT_LETTERS[i].letter != 'a' + i) return false;
    for (int i = 0; i < 32; ++i)
        if (RUSSIAN_LETTER_KEYS[i].letter != U'а' + char32_t(i)) return false;
    return true;
}
static_assert(rows_in_order());

// Terminal bytes to PC key bytes.
//
// One table serves every terminal family we know (xterm in normal and
// application mode, VTE, konsole, kitty's legacy mode, rxvt, the Linux
// console, tmux and screen). A key without a character code becomes 0 and the
// scan code that the standard BIOS keyboard service reports for it. Keys that
// only the extended service knows (F11, F12, Alt with punctuation, Alt with
// Backspace, Enter or Tab) give nothing: under it Alt+] would be 0,27 and quit.

#include "platform/core/key_decoder.hpp"

#include <cstring>

static constexpr uint8_t ESC = 0x1B;

// ---- Keys and their scan codes -----------------------------------------------

enum Key : uint8_t {
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
    UP,
    DOWN,
    LEFT,
    RIGHT,
    HOME,
    END,
    PAGE_UP,
    PAGE_DOWN,
    INSERT,
    DELETE,
    BACK_TAB,
    KEY_COUNT
};

enum Modifier : uint8_t { SHIFT = 1, ALT = 2, CTRL = 4 };

// Plain, Shift, Ctrl, Alt; 0 where the standard service reports nothing.
static constexpr uint8_t SCAN_CODES[KEY_COUNT][4] = {
    {59, 84, 94, 104},  {60, 85, 95, 105},  {61, 86, 96, 106},  {62, 87, 97, 107},
    {63, 88, 98, 108},  {64, 89, 99, 109},  {65, 90, 100, 110}, {66, 91, 101, 111},
    {67, 92, 102, 112}, {68, 93, 103, 113}, {0, 0, 0, 0},       {0, 0, 0, 0},
    {72, 72, 141, 152}, {80, 80, 145, 160}, {75, 75, 115, 155}, {77, 77, 116, 157},
    {71, 71, 119, 151}, {79, 79, 117, 159}, {73, 73, 132, 153}, {81, 81, 118, 161},
    {82, 82, 146, 162}, {83, 83, 147, 163}, {15, 15, 0, 0},  // Shift+Tab; Ctrl+Tab and Alt+Tab are
                                                             // extended-only
};

// ---- The sequences -------------------------------------------------------------
// A modifier parameter is taken out before the table is searched: CSI 1;5A is
// looked up as CSI 1A with Ctrl, CSI 15;2~ as CSI 15~ with Shift, konsole's
// SS3 3P as SS3 P with Alt. An ESC in front of a whole sequence (rxvt) is Alt.

struct KeySequence {
    const char* bytes;
    Key key;
    uint8_t modifiers;  // implied by the sequence itself
};

static constexpr KeySequence KEY_SEQUENCES[] = {
    // xterm, VTE, konsole, kitty, tmux, screen: normal mode, application mode,
    // and the form that carries a modifier (CSI 1;m A)
    {"\033[A", UP, 0},
    {"\033OA", UP, 0},
    {"\033[1A", UP, 0},
    {"\033[B", DOWN, 0},
    {"\033OB", DOWN, 0},
    {"\033[1B", DOWN, 0},
    {"\033[C", RIGHT, 0},
    {"\033OC", RIGHT, 0},
    {"\033[1C", RIGHT, 0},
    {"\033[D", LEFT, 0},
    {"\033OD", LEFT, 0},
    {"\033[1D", LEFT, 0},
    {"\033[H", HOME, 0},
    {"\033OH", HOME, 0},
    {"\033[1H", HOME, 0},
    {"\033[F", END, 0},
    {"\033OF", END, 0},
    {"\033[1F", END, 0},
    {"\033OP", F1, 0},
    {"\033[1P", F1, 0},
    {"\033OQ", F2, 0},
    {"\033[1Q", F2, 0},
    {"\033OR", F3, 0},
    {"\033[1R", F3, 0},
    {"\033OS", F4, 0},
    {"\033[1S", F4, 0},
    {"\033[15~", F5, 0},
    {"\033[17~", F6, 0},
    {"\033[18~", F7, 0},
    {"\033[19~", F8, 0},
    {"\033[20~", F9, 0},
    {"\033[21~", F10, 0},
    {"\033[23~", F11, 0},
    {"\033[24~", F12, 0},
    {"\033[2~", INSERT, 0},
    {"\033[3~", DELETE, 0},
    {"\033[5~", PAGE_UP, 0},
    {"\033[6~", PAGE_DOWN, 0},
    {"\033[Z", BACK_TAB, 0},
    // tmux, screen, the Linux console: Home and End as tilde keys
    {"\033[1~", HOME, 0},
    {"\033[4~", END, 0},
    // rxvt: F1-F4 (also xterm's VT220 keys), Home and End
    {"\033[11~", F1, 0},
    {"\033[12~", F2, 0},
    {"\033[13~", F3, 0},
    {"\033[14~", F4, 0},
    {"\033[7~", HOME, 0},
    {"\033[8~", END, 0},
    // rxvt: "$" ends the Shift forms, "^" the Ctrl forms, "@" both
    {"\033[2$", INSERT, SHIFT},
    {"\033[3$", DELETE, SHIFT},
    {"\033[5$", PAGE_UP, SHIFT},
    {"\033[6$", PAGE_DOWN, SHIFT},
    {"\033[7$", HOME, SHIFT},
    {"\033[8$", END, SHIFT},
    {"\033[23$", F11, SHIFT},
    {"\033[24$", F12, SHIFT},
    {"\033[2^", INSERT, CTRL},
    {"\033[3^", DELETE, CTRL},
    {"\033[5^", PAGE_UP, CTRL},
    {"\033[6^", PAGE_DOWN, CTRL},
    {"\033[7^", HOME, CTRL},
    {"\033[8^", END, CTRL},
    {"\033[2@", INSERT, CTRL | SHIFT},
    {"\033[3@", DELETE, CTRL | SHIFT},
    {"\033[5@", PAGE_UP, CTRL | SHIFT},
    {"\033[6@", PAGE_DOWN, CTRL | SHIFT},
    {"\033[7@", HOME, CTRL | SHIFT},
    {"\033[8@", END, CTRL | SHIFT},
    {"\033[11^", F1, CTRL},
    {"\033[12^", F2, CTRL},
    {"\033[13^", F3, CTRL},
    {"\033[14^", F4, CTRL},
    {"\033[15^", F5, CTRL},
    {"\033[17^", F6, CTRL},
    {"\033[18^", F7, CTRL},
    {"\033[19^", F8, CTRL},
    {"\033[20^", F9, CTRL},
    {"\033[21^", F10, CTRL},
    {"\033[a", UP, SHIFT},
    {"\033[b", DOWN, SHIFT},
    {"\033[c", RIGHT, SHIFT},
    {"\033[d", LEFT, SHIFT},
    {"\033Oa", UP, CTRL},
    {"\033Ob", DOWN, CTRL},
    {"\033Oc", RIGHT, CTRL},
    {"\033Od", LEFT, CTRL},
    // rxvt and the Linux console number Shift+F3...F10 on from 25 (elsewhere
    // F13-F20). Their Shift+F1 and F2 are 23 and 24, which are F11 and F12 to
    // everyone else, so those two give nothing.
    {"\033[25~", F3, SHIFT},
    {"\033[26~", F4, SHIFT},
    {"\033[28~", F5, SHIFT},
    {"\033[29~", F6, SHIFT},
    {"\033[31~", F7, SHIFT},
    {"\033[32~", F8, SHIFT},
    {"\033[33~", F9, SHIFT},
    {"\033[34~", F10, SHIFT},
    {"\033[25^", F3, CTRL | SHIFT},
    {"\033[26^", F4, CTRL | SHIFT},
    {"\033[28^", F5, CTRL | SHIFT},
    {"\033[29^", F6, CTRL | SHIFT},
    {"\033[31^", F7, CTRL | SHIFT},
    {"\033[32^", F8, CTRL | SHIFT},
    {"\033[33^", F9, CTRL | SHIFT},
    {"\033[34^", F10, CTRL | SHIFT},
    // the Linux console: F1-F5
    {"\033[[A", F1, 0},
    {"\033[[B", F2, 0},
    {"\033[[C", F3, 0},
    {"\033[[D", F4, 0},
    {"\033[[E", F5, 0},
};

// The keypad in application mode, which screen sends even in normal mode.
struct KeypadSequence {
    const char* bytes;
    char character;
};

static constexpr KeypadSequence KEYPAD_SEQUENCES[] = {
    {"\033Ok", '+'}, {"\033Om", '-'}, {"\033OM", '\r'}, {"\033Oj", '*'}, {"\033Oo", '/'},
    {"\033On", '.'}, {"\033Ol", ','}, {"\033OX", '='},  {"\033Op", '0'}, {"\033Oq", '1'},
    {"\033Or", '2'}, {"\033Os", '3'}, {"\033Ot", '4'},  {"\033Ou", '5'}, {"\033Ov", '6'},
    {"\033Ow", '7'}, {"\033Ox", '8'}, {"\033Oy", '9'},
};

// ---- Alt with a character key ---------------------------------------------------

// Alt+A ... Alt+Z; Shift does not change them.
static constexpr uint8_t ALT_LETTER_SCAN_CODES[26] = {
    30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
    49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44,
};

// The key under each Russian letter а...я on the PC keyboard (ЙЦУКЕН), for Alt,
// which reports the physical key: Alt+ч is Alt+X.
static constexpr char RUSSIAN_LETTER_KEYS[] = "f,dult;pbqrkvyjghcnea[wxio]sm'.z";
static_assert(sizeof RUSSIAN_LETTER_KEYS == 33);

static void push_byte(KeyDecoder& d, uint8_t byte) {
    if (d.fifo_count == KEY_FIFO_CAPACITY) return;  // a full buffer drops the key, as the PC does
    d.fifo[(d.fifo_head + d.fifo_count) % KEY_FIFO_CAPACITY] = byte;
    ++d.fifo_count;
}

static void push_scan_code(KeyDecoder& d, uint8_t scan_code) {
    if (d.fifo_count > KEY_FIFO_CAPACITY - 2) return;  // never a lone 0
    push_byte(d, 0);
    push_byte(d, scan_code);
}

static void push_key(KeyDecoder& d, Key key, uint8_t modifiers) {
    // The BIOS looks at Alt first, then Ctrl, then Shift.
    int column = (modifiers & ALT) ? 3 : (modifiers & CTRL) ? 2 : (modifiers & SHIFT) ? 1 : 0;
    uint8_t scan_code = SCAN_CODES[key][column];
    if (scan_code != 0) push_scan_code(d, scan_code);
}

/// The key a character is typed with, as a US keyboard letter, digit or sign.
static uint32_t physical_key(uint32_t code_point) {
    if (code_point >= 0x0430 && code_point <= 0x044F)
        return static_cast<uint8_t>(RUSSIAN_LETTER_KEYS[code_point - 0x0430]);
    if (code_point >= 0x0410 && code_point <= 0x042F)
        return static_cast<uint8_t>(RUSSIAN_LETTER_KEYS[code_point - 0x0410]);
    if (code_point == 0x0451 || code_point == 0x0401) return '`';  // ё
    return code_point;
}

static void push_alt_character(KeyDecoder& d, uint32_t code_point) {
    static constexpr char SHIFTED_DIGITS[] = "!@#$%^&*()";  // over 1 ... 9, 0
    uint32_t key = physical_key(code_point);
    if (key >= 'a' && key <= 'z') return push_scan_code(d, ALT_LETTER_SCAN_CODES[key - 'a']);
    if (key >= 'A' && key <= 'Z') return push_scan_code(d, ALT_LETTER_SCAN_CODES[key - 'A']);
    if (key >= '1' && key <= '9') return push_scan_code(d, static_cast<uint8_t>(120 + key - '1'));
    if (key == '0') return push_scan_code(d, 129);
    if (key == '-' || key == '_') return push_scan_code(d, 130);
    if (key == '=' || key == '+') return push_scan_code(d, 131);
    if (key == ' ') return push_byte(d, ' ');  // Alt+Space is a plain space to the BIOS
    if (key > 0 && key < 0x80) {
        if (const char* digit = std::strchr(SHIFTED_DIGITS, static_cast<int>(key)))
            return push_scan_code(d, static_cast<uint8_t>(120 + (digit - SHIFTED_DIGITS)));
    }
    // Punctuation, and Alt with Backspace, Enter, Tab or Esc: extended-only.
}

/// A byte typed without Alt, as the PC keyboard gives it.
static void push_plain_byte(KeyDecoder& d, uint8_t byte) {
    if (byte == 0) return push_scan_code(d, 3);  // Ctrl+Space is Ctrl+2, never a lone 0
    push_byte(d, byte == 0x7F ? 8 : byte);       // terminals send DEL for Backspace
}

static void push_character(KeyDecoder& d, uint32_t code_point) {
    if (code_point < 0x80) return push_plain_byte(d, static_cast<uint8_t>(code_point));
    uint8_t byte = unicode_to_cp866(code_point);
    if (byte != 0) push_byte(d, byte);
}

// ---- Decoding a finished sequence --------------------------------------------------

/// The modifier bits of an xterm modifier parameter 1 + Shift + 2 Alt + 4 Ctrl (+ 8 Meta,
/// taken as Alt); -1 for a value no terminal sends.
static int modifier_bits(long parameter) {
    if (parameter == 0) parameter = 1;  // an empty parameter is the default
    if (parameter < 1 || parameter > 16) return -1;
    int bits = static_cast<int>(parameter - 1);
    return (bits & 7) | ((bits & 8) ? ALT : 0);
}

/// Splits "12;5" or "1095:1063;3" into at most four numbers (the first of each
/// colon group); false when other bytes are present or there are more.
static bool parse_parameters(const uint8_t* bytes, int length, long* values, int& count) {
    count = 1;
    values[0] = 0;
    bool in_sub_parameter = false;
    for (int i = 0; i < length; ++i) {
        uint8_t b = bytes[i];
        if (b == ';') {
            if (count == 4) return false;
            values[count++] = 0;
            in_sub_parameter = false;
        } else if (b == ':') {
            in_sub_parameter = true;
        } else if (b >= '0' && b <= '9') {
            if (!in_sub_parameter && values[count - 1] < 1000000)
                values[count - 1] = values[count - 1] * 10 + (b - '0');
        } else {
            return false;
        }
    }
    return true;
}

static bool same_bytes(const char* row, const uint8_t* bytes, int length) {
    return static_cast<int>(std::strlen(row)) == length && std::memcmp(row, bytes, length) == 0;
}

/// Looks up a sequence with its modifier taken out.
static void push_sequence(KeyDecoder& d, const uint8_t* bytes, int length, int modifiers) {
    for (const KeySequence& row : KEY_SEQUENCES)
        if (same_bytes(row.bytes, bytes, length))
            return push_key(d, row.key, static_cast<uint8_t>(modifiers | row.modifiers));
    for (const KeypadSequence& row : KEYPAD_SEQUENCES)
        if (same_bytes(row.bytes, bytes, length)) {
            if ((modifiers & (ALT | CTRL)) == 0) push_byte(d, static_cast<uint8_t>(row.character));
            return;
        }
}

/// A character key reported by its code point (kitty's CSI code;m u, xterm's
/// CSI 27;m;code ~): Alt with a letter or digit, Ctrl with a letter, or the
/// character itself.
static void push_text_key(KeyDecoder& d, long code_point, int modifiers) {
    if (modifiers < 0 || code_point > 0x10FFFF) return;
    uint32_t c = static_cast<uint32_t>(code_point);
    if ((modifiers & ALT) && !(modifiers & CTRL)) return push_alt_character(d, c);
    if (modifiers & ALT) return;
    if (modifiers & CTRL) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            push_byte(d, static_cast<uint8_t>(c & 0x1F));
        return;  // Ctrl+Pause, kitty's 57362;5u, among them: Ctrl-Break comes as SIGINT
    }
    push_character(d, c);
}

static void finish_csi(KeyDecoder& d) {
    const uint8_t* s = d.sequence;  // ESC [ parameters final
    int length = d.sequence_length;
    uint8_t final_byte = s[length - 1];
    const uint8_t* parameters = s + 2;
    int parameters_length = length - 3;
    int alt = d.alt ? ALT : 0;
    if (final_byte == 'M' && parameters_length == 0) {  // X10 mouse: three raw bytes follow
        d.state = DecoderState::MOUSE;
        d.skip_remaining = 3;
        return;
    }
    long values[4];
    int count;
    if (!parse_parameters(parameters, parameters_length, values, count)) return;
    if (final_byte == 'u') {
        int modifiers = count >= 2 ? modifier_bits(values[1]) : 0;
        return push_text_key(d, values[0], modifiers < 0 ? -1 : modifiers | alt);
    }
    if (final_byte == '~' && count == 3 && values[0] == 27) {
        int modifiers = modifier_bits(values[1]);
        return push_text_key(d, values[2], modifiers < 0 ? -1 : modifiers | alt);
    }
    if (count > 2) return;
    if (count == 1) return push_sequence(d, s, length, alt);
    int modifiers = modifier_bits(values[1]);
    if (modifiers < 0) return;
    uint8_t key_bytes[MAX_SEQUENCE_BYTES];  // ESC [ first parameter final
    int key_length = 0;
    while (s[key_length] != ';') {
        key_bytes[key_length] = s[key_length];
        ++key_length;
    }
    key_bytes[key_length++] = final_byte;
    push_sequence(d, key_bytes, key_length, modifiers | alt);
}

static void finish_ss3(KeyDecoder& d) {
    const uint8_t* s = d.sequence;  // ESC O digits final
    int length = d.sequence_length;
    long values[4];
    int count;
    if (!parse_parameters(s + 2, length - 3, values, count) || count > 1) return;
    int modifiers = modifier_bits(values[0]);
    if (modifiers < 0) return;
    const uint8_t key_bytes[3] = {ESC, 'O', s[length - 1]};
    push_sequence(d, key_bytes, 3, modifiers | (d.alt ? ALT : 0));
}

// ---- The state machine --------------------------------------------------------------

static void begin_sequence(KeyDecoder& d, DecoderState state, uint8_t introducer) {
    d.state = state;
    d.sequence[0] = ESC;
    d.sequence[1] = introducer;
    d.sequence_length = 2;
    d.sequence_too_long = false;
}

static void append(KeyDecoder& d, uint8_t byte) {
    if (d.sequence_length == MAX_SEQUENCE_BYTES)
        d.sequence_too_long = true;  // dropped up to its final byte
    else
        d.sequence[d.sequence_length++] = byte;
}

static void to_ground(KeyDecoder& d) {
    d.state = DecoderState::GROUND;
    d.alt = false;
}

/// A character completed (a code point from UTF-8, or via the 8-bit codeset).
static void finish_character(KeyDecoder& d, uint32_t code_point) {
    bool alt = d.alt;
    to_ground(d);
    if (alt) return push_alt_character(d, code_point);
    if (code_point >= 0x80) push_character(d, code_point);
}

/// A byte from 0x80 up outside a sequence: the start of a UTF-8 character, or
/// an 8-bit codeset's character.
static void begin_high_byte(KeyDecoder& d, uint8_t byte) {
    if (d.charset != nullptr && !d.charset->utf8) {
        uint8_t cp866 = d.charset->in[byte];
        if (cp866 == 0) return to_ground(d);
        return finish_character(d, cp866_to_unicode(cp866));
    }
    int length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    if (byte < 0xC2 || byte > 0xF4)
        return to_ground(d);  // a stray continuation byte, or no lead byte
    static constexpr uint32_t SMALLEST[5] = {0, 0, 0x80, 0x800, 0x10000};
    d.utf8_code_point = byte & (0x7Fu >> length);
    d.utf8_remaining = length - 1;
    d.utf8_minimum = SMALLEST[length];
    d.state = DecoderState::UTF8;
}

static bool is_final(uint8_t byte) { return byte >= 0x40 && byte <= 0x7E; }
static bool interrupts_sequence(uint8_t byte) { return byte < 0x20 || byte >= 0x7F; }

static void process(KeyDecoder& d, uint8_t byte) {
    switch (d.state) {
        case DecoderState::GROUND:
            if (byte == ESC) {
                d.state = DecoderState::ESCAPE;
                d.alt = false;
            } else if (byte >= 0x80) {
                begin_high_byte(d, byte);
            } else {
                push_plain_byte(d, byte);
            }
            return;

        case DecoderState::ESCAPE:
            if (byte == '[') return begin_sequence(d, DecoderState::CSI, byte);
            if (byte == 'O') return begin_sequence(d, DecoderState::SS3, byte);
            if (d.alt) {
                // ESC ESC and no sequence: the first was Esc on its own; the second
                // meets this byte afresh.
                push_byte(d, ESC);
                d.alt = false;
            }
            if (byte == ESC) {
                d.alt = true;  // rxvt's Alt: an ESC in front of a whole sequence
            } else if (byte >= 0x80) {
                d.alt = true;
                begin_high_byte(d, byte);
            } else {
                if (byte >= 0x20 && byte < 0x7F) push_alt_character(d, byte);
                to_ground(d);  // Alt with a control key: nothing
            }
            return;

        case DecoderState::CSI:
            if (d.sequence_length == 2 && byte == '[') {
                append(d, byte);
                d.state = DecoderState::LINUX_FKEY;
                return;
            }
            if (interrupts_sequence(byte)) {
                to_ground(d);
                return process(d, byte);
            }
            append(d, byte);
            // rxvt's Shift forms end in "$" right after the digits.
            if (is_final(byte) || (byte == '$' && d.sequence_length >= 4 &&
                                   d.sequence[d.sequence_length - 2] >= '0' &&
                                   d.sequence[d.sequence_length - 2] <= '9')) {
                d.state = DecoderState::GROUND;
                if (!d.sequence_too_long) finish_csi(d);
                if (d.state == DecoderState::GROUND) d.alt = false;
            }
            return;

        case DecoderState::LINUX_FKEY:
            if (interrupts_sequence(byte)) {
                to_ground(d);
                return process(d, byte);
            }
            append(d, byte);
            push_sequence(d, d.sequence, d.sequence_length, d.alt ? ALT : 0);
            return to_ground(d);

        case DecoderState::SS3:
            if (interrupts_sequence(byte)) {
                to_ground(d);
                return process(d, byte);
            }
            append(d, byte);
            if (is_final(byte)) {
                if (!d.sequence_too_long) finish_ss3(d);
                to_ground(d);
            }
            return;

        case DecoderState::MOUSE:
            if (--d.skip_remaining == 0) to_ground(d);
            return;

        case DecoderState::UTF8:
            if ((byte & 0xC0) != 0x80) {  // the character broke off: drop it, read this byte anew
                to_ground(d);
                return process(d, byte);
            }
            d.utf8_code_point = (d.utf8_code_point << 6) | (byte & 0x3Fu);
            if (--d.utf8_remaining > 0) return;
            if (d.utf8_code_point < d.utf8_minimum || d.utf8_code_point > 0x10FFFF ||
                (d.utf8_code_point >= 0xD800 && d.utf8_code_point <= 0xDFFF))
                return to_ground(d);
            return finish_character(d, d.utf8_code_point);

        case DecoderState::TAIL: {
            // The same shapes as above: parameters then one final byte, ESC [ [
            // and one letter, ESC [ M and three raw bytes. Signs such as "+" and
            // "-" are never part of a tail, so they always count as keys.
            if (d.skip_remaining > 0) {
                if (--d.skip_remaining == 0) to_ground(d);
                return;
            }
            bool bare_csi = d.sequence_length == 2 && d.sequence[1] == '[';
            if (d.sequence_length == 3 && d.sequence[2] == '[') {
                to_ground(d);
                if (byte >= 0x20 && byte < 0x7F) return;
                return process(d, byte);
            }
            if (bare_csi && byte == 'M') {
                d.skip_remaining = 3;
                return;
            }
            if ((bare_csi && byte == '[') || (byte >= 0x30 && byte <= 0x3F)) return append(d, byte);
            if (is_final(byte) || byte == '$') return to_ground(d);
            to_ground(d);
            return process(d, byte);
        }
    }
}

// ---- The contract ---------------------------------------------------------------

void decoder_init(KeyDecoder& d, const Charset* charset) {
    std::memset(&d, 0, sizeof d);
    d.charset = charset;
    d.state = DecoderState::GROUND;
}

void decoder_feed(KeyDecoder& d, uint8_t byte, int64_t now_ns) {
    decoder_expire(d, now_ns);  // a sequence whose time ran out ends before this byte
    if (d.state == DecoderState::TAIL && now_ns >= d.tail_until_ns) to_ground(d);
    d.last_byte_ns = now_ns;
    process(d, byte);
}

bool decoder_pending(const KeyDecoder& d) {
    return d.state != DecoderState::GROUND && d.state != DecoderState::TAIL;
}

int64_t decoder_deadline(const KeyDecoder& d) { return d.last_byte_ns + LONE_ESC_TIMEOUT_NS; }

void decoder_expire(KeyDecoder& d, int64_t now_ns) {
    if (!decoder_pending(d) || now_ns < decoder_deadline(d)) return;
    DecoderState state = d.state;
    bool alt = d.alt;
    bool alone = d.sequence_length == 2 && !alt;  // ESC [ or ESC O and nothing after
    to_ground(d);
    switch (state) {
        case DecoderState::ESCAPE:
            push_byte(d, ESC);
            if (alt) push_byte(d, ESC);  // ESC ESC and silence: two presses of Esc
            return;
        case DecoderState::SS3:
            if (alone) push_scan_code(d, 24);  // Alt+O
            break;
        case DecoderState::CSI:  // ESC [ alone is Alt+[: extended-only
        case DecoderState::LINUX_FKEY:
            break;
        case DecoderState::MOUSE:
            d.state = DecoderState::TAIL;  // skip_remaining still counts the raw bytes
            d.tail_until_ns = d.last_byte_ns + SEQUENCE_TAIL_WINDOW_NS;
            return;
        default:  // half a UTF-8 character: its continuation bytes cannot start a key
            return;
    }
    d.state = DecoderState::TAIL;
    d.skip_remaining = 0;
    d.tail_until_ns = d.last_byte_ns + SEQUENCE_TAIL_WINDOW_NS;
}

// The key bytes a pending start gives when its time runs out: ESC 27, ESC
// ESC 27 27, ESC O Alt+O. Every other state gives nothing then. No byte fed
// adds more than two to what has been given and what is owed together (the
// byte after ESC ESC gives three, but pays off the ESC owed), so a read of
// decoder_room bytes always fits.
static int key_bytes_owed(const KeyDecoder& d) {
    if (d.state == DecoderState::ESCAPE) return d.alt ? 2 : 1;
    if (d.state == DecoderState::SS3 && d.sequence_length == 2 && !d.alt) return 2;
    return 0;
}

int decoder_room(const KeyDecoder& d) {
    return (KEY_FIFO_CAPACITY - d.fifo_count - key_bytes_owed(d)) / 2;
}

bool decoder_has_key(const KeyDecoder& d) { return d.fifo_count > 0; }

uint8_t decoder_take_key(KeyDecoder& d) {
    if (d.fifo_count == 0) return 0;
    uint8_t byte = d.fifo[d.fifo_head];
    d.fifo_head = (d.fifo_head + 1) % KEY_FIFO_CAPACITY;
    --d.fifo_count;
    return byte;
}

void decoder_discard(KeyDecoder& d) {
    to_ground(d);
    d.fifo_head = 0;
    d.fifo_count = 0;
}

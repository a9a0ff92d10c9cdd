// Terminal bytes to PC key bytes, by the rows of key_tables.hpp.
//
// A key without a character code becomes 0 and the scan code that the
// standard BIOS keyboard service reports for it. Keys that only the extended
// service knows (F11, F12, Alt with punctuation, Alt with Backspace, Enter or
// Tab) give nothing: under it Alt+] would be 0,27 and quit.

#include "platform/core/key_decoder.hpp"

#include <cstring>

#include "platform/core/key_tables.hpp"

static constexpr uint8_t ESC = 0x1B;

// ---- Key bytes into the FIFO -----------------------------------------------------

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
    const KeyScanCodes& codes = SCAN_CODES[key];
    const uint8_t scan_code = (modifiers & ALT)     ? codes.alt
                              : (modifiers & CTRL)  ? codes.ctrl
                              : (modifiers & SHIFT) ? codes.shift
                                                    : codes.plain;
    if (scan_code != 0) push_scan_code(d, scan_code);
}

/// The key a character is typed with, as a US keyboard letter, digit or sign.
static uint32_t physical_key(uint32_t code_point) {
    if (code_point >= 0x0430 && code_point <= 0x044F)
        return static_cast<uint8_t>(RUSSIAN_LETTER_KEYS[code_point - 0x0430].key);
    if (code_point >= 0x0410 && code_point <= 0x042F)
        return static_cast<uint8_t>(RUSSIAN_LETTER_KEYS[code_point - 0x0410].key);
    if (code_point == 0x0451 || code_point == 0x0401) return '`';  // ё
    return code_point;
}

static void push_alt_character(KeyDecoder& d, uint32_t code_point) {
    uint32_t key = physical_key(code_point);
    if (key >= 'a' && key <= 'z') return push_scan_code(d, ALT_LETTERS[key - 'a'].scan_code);
    if (key >= 'A' && key <= 'Z') return push_scan_code(d, ALT_LETTERS[key - 'A'].scan_code);
    for (const AltTopRowKey& row : ALT_TOP_ROW)
        if (key == uint8_t(row.key) || key == uint8_t(row.shifted))
            return push_scan_code(d, row.scan_code);
    if (key == ' ') return push_byte(d, ' ');  // Alt+Space is a plain space to the BIOS
    // Punctuation, and Alt with Backspace, Enter, Tab or Esc: extended-only.
}

/// A byte typed without Alt, as the PC keyboard gives it.
static void push_plain_byte(KeyDecoder& d, uint8_t byte) {
    if (byte == 0) return push_scan_code(d, CTRL_2_SCAN_CODE);  // Ctrl+Space
    push_byte(d, byte == 0x7F ? 8 : byte);                      // terminals send DEL for Backspace
}

static void push_character(KeyDecoder& d, uint32_t code_point) {
    if (code_point < 0x80) return push_plain_byte(d, static_cast<uint8_t>(code_point));
    uint8_t byte = unicode_to_cp866(code_point);
    if (byte != 0) push_byte(d, byte);
}

// ---- Decoding a finished sequence --------------------------------------------------

/// The modifier bits of an xterm modifier parameter, 1 + Shift + 2 Alt + 4 Ctrl
/// (+ 8 Meta, taken as Alt); -1 for a value no terminal sends.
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
            if (alone) push_alt_character(d, 'O');  // ESC O and silence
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

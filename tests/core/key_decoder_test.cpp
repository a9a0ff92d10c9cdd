// The key decoder: what each terminal family sends, and the PC key bytes
// that must come out, however the bytes are split on the way.

#include "platform/core/key_decoder.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/charset.hpp"

using namespace std::literals;
using Keys = std::vector<uint8_t>;

namespace {

// Times in this test are int64_t nanoseconds, as the decoder's time arguments are, so 99 * MS is
// 99,000,000.
constexpr int64_t MS = 1000000;
constexpr int64_t START = 5000 * MS;
// One millisecond short of the 100 ms deadline. It applies to a single wait, not to a whole
// sequence: the six bytes of ESC [ 1 ; 5 A fed one by one take 5 * 99 = 495 ms and must still
// decode, so each byte has to restart the wait.
constexpr int64_t SHORT_GAP = 99 * MS;  // under the lone-Esc timeout
// Past the deadline but still inside the later window in which the tail of a timed-out sequence is
// swallowed. The tests that need to be beyond that window as well use 2000 ms.
constexpr int64_t LONG_GAP = 150 * MS;  // over it

// One table row: what a terminal sends and the complete output expected for it. The same row is
// replayed under many timings, so its expectation must not depend on where the bytes are split, as
// long as each gap stays under the timeout.
struct KeyCase {
    const char* name;
    // A view made by the sv suffix carries its own length, so the row "\0"sv is one NUL byte; a
    // plain C string would be empty there.
    std::string_view bytes;
    // The whole output in order, not just the first key. An extended key takes two entries, so
    // {27, 0, 45} is Esc followed by Alt+x, and an empty list means that nothing may come out.
    Keys keys;
};

// Expected values come from the tables of what terminals send and of the PC
// scan codes; a key without a character code is 0 and its scan code.
const KeyCase KEY_CASES[] = {
    // xterm, VTE, konsole, kitty, tmux: normal mode
    {"F1", "\033OP"sv, {0, 59}},
    {"F2", "\033OQ"sv, {0, 60}},
    {"F3", "\033OR"sv, {0, 61}},
    {"F4", "\033OS"sv, {0, 62}},
    {"F5", "\033[15~"sv, {0, 63}},
    {"F6", "\033[17~"sv, {0, 64}},
    {"F7", "\033[18~"sv, {0, 65}},
    {"F8", "\033[19~"sv, {0, 66}},
    {"F9", "\033[20~"sv, {0, 67}},
    {"F10", "\033[21~"sv, {0, 68}},
    {"Up", "\033[A"sv, {0, 72}},
    {"Down", "\033[B"sv, {0, 80}},
    {"Right", "\033[C"sv, {0, 77}},
    {"Left", "\033[D"sv, {0, 75}},
    {"Home", "\033[H"sv, {0, 71}},
    {"End", "\033[F"sv, {0, 79}},
    {"PgUp", "\033[5~"sv, {0, 73}},
    {"PgDn", "\033[6~"sv, {0, 81}},
    {"Ins", "\033[2~"sv, {0, 82}},
    {"Del", "\033[3~"sv, {0, 83}},
    {"Shift+Tab", "\033[Z"sv, {0, 15}},
    // xterm and the others in application mode
    {"Up, app", "\033OA"sv, {0, 72}},
    {"Down, app", "\033OB"sv, {0, 80}},
    {"Right, app", "\033OC"sv, {0, 77}},
    {"Left, app", "\033OD"sv, {0, 75}},
    {"Home, app", "\033OH"sv, {0, 71}},
    {"End, app", "\033OF"sv, {0, 79}},
    // the keypad in application mode; screen sends it in normal mode too
    {"keypad +", "\033Ok"sv, {'+'}},
    {"keypad -", "\033Om"sv, {'-'}},
    {"keypad Enter", "\033OM"sv, {13}},
    {"keypad *", "\033Oj"sv, {'*'}},
    {"keypad /", "\033Oo"sv, {'/'}},
    {"keypad .", "\033On"sv, {'.'}},
    {"keypad ,", "\033Ol"sv, {','}},
    {"keypad =", "\033OX"sv, {'='}},
    {"keypad 0", "\033Op"sv, {'0'}},
    {"keypad 1", "\033Oq"sv, {'1'}},
    {"keypad 2", "\033Or"sv, {'2'}},
    {"keypad 3", "\033Os"sv, {'3'}},
    {"keypad 4", "\033Ot"sv, {'4'}},
    {"keypad 5, screen", "\033Ou"sv, {'5'}},
    {"keypad 6", "\033Ov"sv, {'6'}},
    {"keypad 7, screen", "\033Ow"sv, {'7'}},
    {"keypad 8, screen", "\033Ox"sv, {'8'}},
    {"keypad 9", "\033Oy"sv, {'9'}},
    {"Shift+keypad +", "\033O2k"sv, {'+'}},
    {"Ctrl+keypad +", "\033O5k"sv, {}},
    // xterm-style modifiers: CSI 1;m X and CSI n;m ~
    {"Shift+Up", "\033[1;2A"sv, {0, 72}},
    {"Ctrl+Up", "\033[1;5A"sv, {0, 141}},
    {"Alt+Up", "\033[1;3A"sv, {0, 152}},
    {"Ctrl+Down", "\033[1;5B"sv, {0, 145}},
    {"Alt+Down", "\033[1;3B"sv, {0, 160}},
    {"Ctrl+Right", "\033[1;5C"sv, {0, 116}},
    {"Alt+Right", "\033[1;3C"sv, {0, 157}},
    {"Ctrl+Left", "\033[1;5D"sv, {0, 115}},
    {"Alt+Left", "\033[1;3D"sv, {0, 155}},
    {"Ctrl+Home", "\033[1;5H"sv, {0, 119}},
    {"Alt+Home", "\033[1;3H"sv, {0, 151}},
    {"Shift+End", "\033[1;2F"sv, {0, 79}},
    {"Ctrl+End", "\033[1;5F"sv, {0, 117}},
    {"Alt+End", "\033[1;3F"sv, {0, 159}},
    {"Ctrl+PgUp", "\033[5;5~"sv, {0, 132}},
    {"Alt+PgUp", "\033[5;3~"sv, {0, 153}},
    {"Ctrl+PgDn", "\033[6;5~"sv, {0, 118}},
    {"Alt+PgDn", "\033[6;3~"sv, {0, 161}},
    {"Ctrl+Ins", "\033[2;5~"sv, {0, 146}},
    {"Alt+Ins", "\033[2;3~"sv, {0, 162}},
    {"Ctrl+Del", "\033[3;5~"sv, {0, 147}},
    {"Alt+Del", "\033[3;3~"sv, {0, 163}},
    {"Shift+F1", "\033[1;2P"sv, {0, 84}},
    {"Ctrl+F1", "\033[1;5P"sv, {0, 94}},
    {"Alt+F1", "\033[1;3P"sv, {0, 104}},
    {"Ctrl+Shift+F2 is Ctrl+F2", "\033[1;6Q"sv, {0, 95}},
    {"Shift+F3", "\033[1;2R"sv, {0, 86}},
    {"Ctrl+F4", "\033[1;5S"sv, {0, 97}},
    {"Ctrl+Alt+F1 is Alt+F1", "\033[1;7P"sv, {0, 104}},
    {"Meta+F1 counts as Alt", "\033[1;9P"sv, {0, 104}},
    {"Shift+F5", "\033[15;2~"sv, {0, 88}},
    {"Ctrl+F5", "\033[15;5~"sv, {0, 98}},
    {"Alt+F6", "\033[17;3~"sv, {0, 109}},
    {"Shift+F10", "\033[21;2~"sv, {0, 93}},
    {"Ctrl+F10", "\033[21;5~"sv, {0, 103}},
    {"Alt+F10", "\033[21;3~"sv, {0, 113}},
    // konsole: a modifier inside SS3
    {"Alt+F1, konsole", "\033O3P"sv, {0, 104}},
    {"Shift+F2, konsole", "\033O2Q"sv, {0, 85}},
    {"Ctrl+F4, konsole", "\033O5S"sv, {0, 97}},
    // rxvt
    {"F1, rxvt", "\033[11~"sv, {0, 59}},
    {"F2, rxvt", "\033[12~"sv, {0, 60}},
    {"F3, rxvt", "\033[13~"sv, {0, 61}},
    {"F4, rxvt", "\033[14~"sv, {0, 62}},
    {"Home, rxvt", "\033[7~"sv, {0, 71}},
    {"End, rxvt", "\033[8~"sv, {0, 79}},
    {"Shift+End, rxvt", "\033[8$"sv, {0, 79}},
    {"Shift+Home, rxvt", "\033[7$"sv, {0, 71}},
    {"Shift+Ins, rxvt", "\033[2$"sv, {0, 82}},
    {"Shift+Del, rxvt", "\033[3$"sv, {0, 83}},
    {"Shift+PgUp, rxvt", "\033[5$"sv, {0, 73}},
    {"Shift+PgDn, rxvt", "\033[6$"sv, {0, 81}},
    {"Ctrl+Home, rxvt", "\033[7^"sv, {0, 119}},
    {"Ctrl+End, rxvt", "\033[8^"sv, {0, 117}},
    {"Ctrl+Ins, rxvt", "\033[2^"sv, {0, 146}},
    {"Ctrl+Del, rxvt", "\033[3^"sv, {0, 147}},
    {"Ctrl+PgUp, rxvt", "\033[5^"sv, {0, 132}},
    {"Ctrl+PgDn, rxvt", "\033[6^"sv, {0, 118}},
    {"Ctrl+Shift+Home, rxvt", "\033[7@"sv, {0, 119}},
    {"Ctrl+Shift+Del, rxvt", "\033[3@"sv, {0, 147}},
    {"Ctrl+F1, rxvt", "\033[11^"sv, {0, 94}},
    {"Ctrl+F2, rxvt", "\033[12^"sv, {0, 95}},
    {"Ctrl+F3, rxvt", "\033[13^"sv, {0, 96}},
    {"Ctrl+F4, rxvt", "\033[14^"sv, {0, 97}},
    {"Ctrl+F5, rxvt", "\033[15^"sv, {0, 98}},
    {"Ctrl+F6, rxvt", "\033[17^"sv, {0, 99}},
    {"Ctrl+F9, rxvt", "\033[20^"sv, {0, 102}},
    {"Ctrl+F10, rxvt", "\033[21^"sv, {0, 103}},
    {"Shift+F3, rxvt", "\033[25~"sv, {0, 86}},
    {"Shift+F4, rxvt", "\033[26~"sv, {0, 87}},
    {"Shift+F5, rxvt", "\033[28~"sv, {0, 88}},
    {"Shift+F6, rxvt", "\033[29~"sv, {0, 89}},
    {"Shift+F7, rxvt", "\033[31~"sv, {0, 90}},
    {"Shift+F8, rxvt", "\033[32~"sv, {0, 91}},
    {"Shift+F9, rxvt", "\033[33~"sv, {0, 92}},
    {"Shift+F10, rxvt", "\033[34~"sv, {0, 93}},
    {"Ctrl+Shift+F3, rxvt", "\033[25^"sv, {0, 96}},
    {"Ctrl+Shift+F10, rxvt", "\033[34^"sv, {0, 103}},
    {"Shift+Up, rxvt", "\033[a"sv, {0, 72}},
    {"Shift+Down, rxvt", "\033[b"sv, {0, 80}},
    {"Shift+Right, rxvt", "\033[c"sv, {0, 77}},
    {"Shift+Left, rxvt", "\033[d"sv, {0, 75}},
    {"Ctrl+Up, rxvt", "\033Oa"sv, {0, 141}},
    {"Ctrl+Down, rxvt", "\033Ob"sv, {0, 145}},
    {"Ctrl+Right, rxvt", "\033Oc"sv, {0, 116}},
    {"Ctrl+Left, rxvt", "\033Od"sv, {0, 115}},
    {"Alt+Up, rxvt", "\033\033[A"sv, {0, 152}},
    {"Alt+F1, rxvt", "\033\033[11~"sv, {0, 104}},
    {"Alt+PgDn, rxvt", "\033\033[6~"sv, {0, 161}},
    {"Alt+Shift+End, rxvt", "\033\033[8$"sv, {0, 159}},
    {"Alt+Ctrl+Up, rxvt", "\033\033Oa"sv, {0, 152}},
    {"Alt+F2 in application form, rxvt", "\033\033OQ"sv, {0, 105}},
    // the Linux console
    {"F1, Linux", "\033[[A"sv, {0, 59}},
    {"F2, Linux", "\033[[B"sv, {0, 60}},
    {"F3, Linux", "\033[[C"sv, {0, 61}},
    {"F4, Linux", "\033[[D"sv, {0, 62}},
    {"F5, Linux", "\033[[E"sv, {0, 63}},
    {"Home, Linux and tmux", "\033[1~"sv, {0, 71}},
    {"End, Linux and tmux", "\033[4~"sv, {0, 79}},
    {"Ctrl+Home as a tilde key", "\033[1;5~"sv, {0, 119}},
    // kitty's CSI u and xterm's modifyOtherKeys
    {"Alt+x, kitty", "\033[120;3u"sv, {0, 45}},
    {"Alt+Shift+x, kitty", "\033[120;4u"sv, {0, 45}},
    {"Alt+\xd1\x87, kitty", "\033[1095;3u"sv, {0, 45}},
    {"Alt+\xd1\x87 with its shifted key, kitty", "\033[1095:1063;3u"sv, {0, 45}},
    {"\xd1\x87 reported alone, kitty", "\033[1095u"sv, {0xE7}},
    {"Esc with kitty flags", "\033[27u"sv, {27}},
    {"Ctrl+C with kitty flags", "\033[99;5u"sv, {3}},
    {"Alt+x, modifyOtherKeys", "\033[27;3;120~"sv, {0, 45}},
    {"Ctrl+C, modifyOtherKeys", "\033[27;5;99~"sv, {3}},
    // ESC and a character: Alt with that key
    {"Alt+x", "\033x"sv, {0, 45}},
    {"Alt+Shift+x", "\033X"sv, {0, 45}},
    {"Alt+\xd1\x87", "\033\xd1\x87"sv, {0, 45}},
    {"Alt+\xd0\xa7", "\033\xd0\xa7"sv, {0, 45}},
    {"Alt+\xd0\xb9 is Alt+Q", "\033\xd0\xb9"sv, {0, 16}},
    {"Alt+\xd1\x84 is Alt+A", "\033\xd1\x84"sv, {0, 30}},
    {"Alt+\xd1\x8f is Alt+Z", "\033\xd1\x8f"sv, {0, 44}},
    {"Alt+\xd1\x85 is Alt+[", "\033\xd1\x85"sv, {}},
    {"Alt+\xd1\x8a is Alt+]", "\033\xd1\x8a"sv, {}},
    {"Alt+\xd0\xb6 is Alt+;", "\033\xd0\xb6"sv, {}},
    {"Alt+\xd1\x8e is Alt+.", "\033\xd1\x8e"sv, {}},
    {"Alt+\xd1\x91 is Alt+`", "\033\xd1\x91"sv, {}},
    {"Alt+O after silence", "\033O"sv, {0, 24}},
    {"Alt+[ after silence", "\033["sv, {}},
    {"Esc", "\033"sv, {27}},
    {"Esc Esc", "\033\033"sv, {27, 27}},
    {"Esc Esc Esc", "\033\033\033"sv, {27, 27, 27}},
    {"Esc, then Alt+x", "\033\033x"sv, {27, 0, 45}},
    // characters and control bytes
    {"letters", "a+-;"sv, {'a', '+', '-', ';'}},
    {"Ctrl+Space", "\0"sv, {0, 3}},
    {"Backspace", "\x7f"sv, {8}},
    {"Ctrl+H", "\b"sv, {8}},
    {"Enter", "\r"sv, {13}},
    {"keypad Enter, tmux", "\n"sv, {10}},
    {"Tab", "\t"sv, {9}},
    {"Ctrl+C", "\x03"sv, {3}},
    {"Ctrl+Z", "\x1a"sv, {26}},
    {"Ctrl+\\", "\x1c"sv, {28}},
    {"\xd0\xbf", "\xd0\xbf"sv, {0xAF}},
    {"\xd1\x80", "\xd1\x80"sv, {0xE0}},
    {"\xd0\x81", "\xd0\x81"sv, {0xF0}},
    {"\xd1\x91", "\xd1\x91"sv, {0xF1}},
    {"\xe2\x84\x96", "\xe2\x84\x96"sv, {0xFC}},
    {"\xe2\x95\x94", "\xe2\x95\x94"sv, {0xC9}},
    {"no-break space", "\xc2\xa0"sv, {0xFF}},
    {"a character not in code page 866", "\xc3\xa9"sv, {}},
    {"a PC glyph typed is not a control key", "\xe2\x98\xba"sv, {}},
    {"a character beyond the BMP", "\xf0\x9f\x98\x80"sv, {}},
};

// Keys that only the extended keyboard service reports, and sequences that
// are no key at all: all of them give nothing, and nothing of them leaks.
const KeyCase NOTHING_CASES[] = {
    {"F11", "\033[23~"sv, {}},
    {"F12", "\033[24~"sv, {}},
    {"Shift+F11", "\033[23;2~"sv, {}},
    {"Ctrl+F12", "\033[24;5~"sv, {}},
    {"Alt+F11", "\033[23;3~"sv, {}},
    {"Shift+F11, rxvt", "\033[23$"sv, {}},
    {"Shift+F12, rxvt", "\033[24$"sv, {}},
    {"Ctrl+F11, rxvt", "\033[23^"sv, {}},
    {"Alt+]", "\033]"sv, {}},
    {"Alt+\\", "\033\\"sv, {}},
    {"Alt+;", "\033;"sv, {}},
    {"Alt+Backspace", "\033\x7f"sv, {}},
    {"Alt+Enter", "\033\r"sv, {}},
    {"Alt+Tab", "\033\t"sv, {}},
    {"Alt+Ctrl+A", "\033\x01"sv, {}},
    {"Alt+Ctrl+Space", "\033\0"sv, {}},
    {"Alt+Esc, kitty", "\033[27;3u"sv, {}},
    {"Alt+], kitty", "\033[93;3u"sv, {}},
    {"Alt+Enter, kitty", "\033[13;3u"sv, {}},
    {"Alt+Ctrl+x, kitty", "\033[120;7u"sv, {}},
    {"Pause, kitty", "\033[57362u"sv, {}},
    {"Ctrl+Pause, kitty", "\033[57362;5u"sv, {}},
    {"Pause, Linux", "\033[P"sv, {}},
    {"keypad 5", "\033[E"sv, {}},
    {"keypad 5, app", "\033OE"sv, {}},
    {"keypad 5, Linux", "\033[G"sv, {}},
    {"Ctrl+keypad 5", "\033[1;5E"sv, {}},
    {"Ctrl+Shift+Tab", "\033[1;5Z"sv, {}},
    {"unknown tilde key", "\033[99~"sv, {}},
    {"unknown Linux key", "\033[[F"sv, {}},
    {"modifier no terminal sends", "\033[1;99A"sv, {}},
    {"three parameters", "\033[1;2;3A"sv, {}},
    {"two parameters in SS3", "\033O1;2P"sv, {}},
    {"a reply to a query", "\033[?1;2c"sv, {}},
    {"bracketed paste start", "\033[200~"sv, {}},
    {"focus in", "\033[I"sv, {}},
    {"focus out", "\033[O"sv, {}},
    {"SGR mouse", "\033[<0;10;20M"sv, {}},
    {"X10 mouse", "\033[M +;"sv, {}},
    {"X10 mouse with control bytes", "\033[M\x1b\x03\x7f"sv, {}},
    {"stray continuation byte", "\x87"sv, {}},
    {"byte that starts nothing", "\xff"sv, {}},
    {"overlong /", "\xc0\xaf"sv, {}},
    {"overlong three-byte form", "\xe0\x80\xaf"sv, {}},
    {"surrogate", "\xed\xa0\x80"sv, {}},
};

// Sequences that never end: the silence after them drops what came.
const KeyCase CUT_OFF_CASES[] = {
    {"cut-off CSI", "\033[1;5"sv, {}},         {"cut-off Linux key", "\033[["sv, {}},
    {"cut-off SS3", "\033O3"sv, {}},           {"cut-off rxvt Alt", "\033\033[1"sv, {}},
    {"cut-off rxvt Alt+[", "\033\033["sv, {}}, {"cut-off rxvt Alt+O", "\033\033O"sv, {}},
    {"cut-off character", "\xd1"sv, {}},       {"cut-off Alt+character", "\033\xd1"sv, {}},
};

// Empties the decoder's FIFO, so a second call in a row gives an empty list. It asks
// decoder_has_key before each take because a take from an empty FIFO returns 0, which looks just
// like the first byte of an extended key.
Keys take_all(KeyDecoder& d) {
    Keys keys;
    while (decoder_has_key(d)) keys.push_back(decoder_take_key(d));
    return keys;
}

// Feeds `bytes` with `gap` of silence before each position in `cuts`, then
// lets the line fall silent. With `expire_in_gaps` the terminal layer's wait
// is imitated, which resolves a pending sequence at the end of each gap.
Keys decode(std::string_view bytes, const std::vector<size_t>& cuts, int64_t gap,
            bool expire_in_gaps = true) {
    // Built on the first call and reused by the later ones; being static, it outlives every
    // decoder that is given its address.
    static const Charset charset = utf8_charset();
    KeyDecoder d;
    decoder_init(d, &charset);
    int64_t now = START;
    // Index of the next cut to apply. It moves on only when that cut is reached, so `cuts` must be
    // in ascending order without duplicates: with {3, 3} the second 3 is never matched and would
    // hold up whatever follows it.
    size_t next_cut = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (next_cut < cuts.size() && cuts[next_cut] == i) {
            // Time moves only here and after the last byte. Bytes between two cuts share one
            // timestamp, like bytes that arrive in a single read.
            now += gap;
            // Has to run before the next byte is fed: it settles what was pending as if nothing
            // more had come. When it is skipped, decoder_feed gets the same late time and must
            // reach the same result by itself.
            if (expire_in_gaps) decoder_expire(d, now);
            ++next_cut;
        }
        decoder_feed(d, static_cast<uint8_t>(bytes[i]), now);
    }
    // The final silence ends exactly on the deadline, which already counts as expired; a
    // nanosecond less would leave a lone ESC unresolved.
    now += LONE_ESC_TIMEOUT_NS;
    decoder_expire(d, now);
    // Checked for every input in this file that goes through decode: one timeout of silence is
    // enough to settle whatever was left, so no row can pass while bytes are still held back.
    EXPECT_FALSE(decoder_pending(d));
    return take_all(d);
}

std::string printable(std::string_view bytes) {
    std::string text;
    // Read as unsigned so that a UTF-8 byte such as 0xD1 is 209; as a signed char it would be
    // printed as -47.
    for (unsigned char c : bytes) {
        // Tested before the range check below, which would otherwise catch 0x1B as just another
        // byte under 0x20.
        if (c == 0x1B)
            text += "ESC ";
        else if (c < 0x20 || c >= 0x7F)
            text += "\\x" + std::to_string(c) + " ";
        else
            text += static_cast<char>(c);
    }
    return text;
}

// Decodes a row once whole, once with a gap before every byte but the first, and once for each
// single split point: seven times for a six-byte sequence. A one-byte row has no split point and
// is decoded twice, both times without a gap.
void expect_every_split_decodes(const KeyCase& row) {
    SCOPED_TRACE(std::string(row.name) + ": " + printable(row.bytes));
    EXPECT_EQ(decode(row.bytes, {}, 0), row.keys) << "fed whole";
    std::vector<size_t> every_byte;
    // Starts at 1 because a gap before the first byte would only shift the start time.
    for (size_t i = 1; i < row.bytes.size(); ++i) every_byte.push_back(i);
    EXPECT_EQ(decode(row.bytes, every_byte, SHORT_GAP), row.keys) << "byte by byte";
    for (size_t cut = 1; cut < row.bytes.size(); ++cut)
        EXPECT_EQ(decode(row.bytes, {cut}, SHORT_GAP), row.keys) << "split at " << cut;
}

// The first cut that leaves a recognised start behind (the ESCs, and the
// introducer or UTF-8 lead byte after them); none for rows of plain keys.
size_t first_tail_cut(std::string_view bytes) {
    // Counts the leading ESCs, since rxvt puts a second one in front of a sequence for Alt. ESC [
    // A gives the cut 2, ESC ESC [ A gives 3, and a bare two-byte character gives 1.
    size_t escapes = 0;
    while (escapes < bytes.size() && bytes[escapes] == '\033') ++escapes;
    // Covers the empty string and rows of ESCs alone, and keeps the index below inside the view.
    // Returning the full length leaves the caller's loop with nothing to do.
    if (escapes == bytes.size()) return bytes.size();
    // The conversion matters for the 0x80 comparison: as a signed char a lead byte such as 0xD1
    // would be negative and pass for a plain key.
    unsigned char start = static_cast<unsigned char>(bytes[escapes]);
    // ESC x or plain letters have no tail to drop: whatever comes after the timeout is a key in
    // its own right. A row of plain keys that began with "[" or "O" would be mistaken for an
    // introducer here, so the tables must not contain one.
    if (start != '[' && start != 'O' && start < 0x80) return bytes.size();
    return escapes + 1;
}

// Lets a sequence time out at each possible place and then delivers the rest of it late. The rest
// must vanish, while a key typed after a further gap must come through.
void expect_late_tail_dropped(const KeyCase& row, bool expire_in_gaps) {
    for (size_t cut = first_tail_cut(row.bytes); cut < row.bytes.size(); ++cut) {
        std::string_view head = row.bytes.substr(0, cut);
        SCOPED_TRACE(std::string(row.name) + ": " + printable(head) + " | " +
                     printable(row.bytes.substr(cut)));
        // ESC O is a key by itself once it times out, Alt+O, so cutting ESC O P after two bytes
        // gives 0, 24, then drops the P. The comparison is with the exact head: ESC ESC O does not
        // match and is expected to give nothing.
        Keys expected = head == "\033O"sv ? Keys{0, 24} : Keys{};
        expected.push_back('+');
        // The "+" typed afterwards shows that the tail has ended.
        std::string bytes = std::string(row.bytes) + "+";
        // The second cut lies just before the added "+", so the tail comes 150 ms after the head
        // and the "+" 150 ms after the tail.
        EXPECT_EQ(decode(bytes, {cut, row.bytes.size()}, LONG_GAP, expire_in_gaps), expected);
    }
}

TEST(KeyDecoder, EveryTerminalSequenceDecodesHoweverItIsSplit) {
    for (const KeyCase& row : KEY_CASES) expect_every_split_decodes(row);
}

TEST(KeyDecoder, ExtendedOnlyBrokenAndUnknownSequencesGiveNothing) {
    // The rows have empty key lists, so one stray byte out of any split, such as the final "~"
    // read as a key, fails the test.
    for (const KeyCase& row : NOTHING_CASES) expect_every_split_decodes(row);
}

// These rows stop in the middle, so no byte ever completes them. Only the expiry at the end of
// decode settles them, and its check that nothing is pending matters most here.
TEST(KeyDecoder, CutOffSequencesGiveNothing) {
    for (const KeyCase& row : CUT_OFF_CASES) expect_every_split_decodes(row);
}

TEST(KeyDecoder, LateTailOfATimedOutSequenceNeverLeaks) {
    // Each row runs twice because a timeout can be found in two places: by decoder_expire during
    // the gap, or by decoder_feed when the next byte carries a late timestamp.
    for (const KeyCase& row : KEY_CASES) {
        expect_late_tail_dropped(row, true);
        expect_late_tail_dropped(row, false);  // decoder_feed notices the timeout itself
    }
    for (const KeyCase& row : NOTHING_CASES) {
        expect_late_tail_dropped(row, true);
        expect_late_tail_dropped(row, false);
    }
}

TEST(KeyDecoder, KeysTypedLongAfterACutSequenceCount) {
    // Within its window a late tail is dropped; after it, ";" is the help key again.
    EXPECT_EQ(decode("\033[1;"sv, {3}, LONG_GAP), Keys{});
    // The same bytes and cut as above, with only the gap changed: after two seconds the ";" no
    // longer belongs to the sequence.
    EXPECT_EQ(decode("\033[1;"sv, {3}, 2000 * MS), Keys{';'});
    // After a short delay the 5 would be taken for the modifier of an SS3 key and dropped; here it
    // is typed text. The parentheses keep the preprocessor from splitting the macro's arguments at
    // the commas inside the braces.
    EXPECT_EQ(decode("\033O5"sv, {2}, 2000 * MS), (Keys{0, 24, '5'}));
    // ESC [ M announces three more bytes of a mouse report, so the decoder must also stop waiting
    // for those when they fail to come.
    EXPECT_EQ(decode("\033[M;"sv, {3}, 2000 * MS), Keys{';'});
}

TEST(KeyDecoder, LoneEscWaitsForItsDeadline) {
    static const Charset charset = utf8_charset();
    KeyDecoder d;
    decoder_init(d, &charset);
    EXPECT_FALSE(decoder_pending(d));
    decoder_feed(d, 0x1B, START);
    EXPECT_TRUE(decoder_pending(d));
    // The deadline is counted from the time passed with the byte, not from any clock the decoder
    // reads itself.
    EXPECT_EQ(decoder_deadline(d), START + 100 * MS);
    // One nanosecond early must change nothing: no key comes out and the ESC stays pending. The
    // next call, exactly on the deadline, turns it into Esc.
    decoder_expire(d, START + 100 * MS - 1);
    EXPECT_FALSE(decoder_has_key(d));
    EXPECT_TRUE(decoder_pending(d));
    decoder_expire(d, START + 100 * MS);
    EXPECT_FALSE(decoder_pending(d));
    EXPECT_EQ(take_all(d), Keys{27});
}

TEST(KeyDecoder, EscThenAKeyAfterTheDeadlineIsTwoKeys) {
    // The gap is exactly the timeout, so this pins the boundary for a following byte: at 99 ms the
    // pair is Alt+x, at 100 ms it is two keys.
    EXPECT_EQ(decode("\033x"sv, {1}, 100 * MS), (Keys{27, 'x'}));
    EXPECT_EQ(decode("\033x"sv, {1}, 100 * MS, false), (Keys{27, 'x'}));
    // Only the first ESC has expired; the second one still opens the sequence for Up.
    EXPECT_EQ(decode("\033\033[A"sv, {1}, 100 * MS), (Keys{27, 0, 72}));
    // Both ESCs expire here, and "[" and "A" are then typed as plain keys. Unlike a timed-out
    // introducer, expired ESCs leave no window that swallows what follows, which is why
    // first_tail_cut passes over them.
    EXPECT_EQ(decode("\033\033[A"sv, {2}, 100 * MS), (Keys{27, 27, '[', 'A'}));
    EXPECT_EQ(decode("\033\xd1\x87"sv, {1}, 100 * MS), (Keys{27, 0xE7}));
}

TEST(KeyDecoder, EscWithEachPrintableByteIsAltWithThatKey) {
    // A row of keys whose scan codes are consecutive, so a key's code is the first one plus its
    // position: "e" is at index 2 of "qwertyuiop" and gives 16 + 2 = 18, and "0" at index 9 of the
    // digits gives 129.
    struct Run {
        const char* keys;
        uint8_t first_scan_code;
    };
    const Run runs[] = {
        {"qwertyuiop", 16},  {"QWERTYUIOP", 16},  {"asdfghjkl", 30},
        {"ASDFGHJKL", 30},   {"zxcvbnm", 44},     {"ZXCVBNM", 44},
        {"1234567890", 120}, {"!@#$%^&*()", 120},  // Alt+Shift+digit is Alt+digit
        {"-=", 130},         {"_+", 130},
    };
    // For these the expected list stays empty; they are listed so that "gives nothing" is a stated
    // expectation and not an oversight.
    const std::string_view extended_only = "\"',./:;<>?[\\]`{|}~";
    // The 95 printable bytes split into 52 letters, 24 characters from the digit row, the 18 above
    // and the space. With no NUL in the range, strchr cannot match a string's terminator.
    for (int byte = 0x20; byte < 0x7F; ++byte) {
        char c = static_cast<char>(byte);
        SCOPED_TRACE(std::string("ESC ") + c);
        Keys expected;
        // Tells an expectation that is empty on purpose from a byte that no table mentions.
        bool known = false;
        for (const Run& run : runs)
            if (const char* at = std::strchr(run.keys, c)) {
                expected = {0, static_cast<uint8_t>(run.first_scan_code + (at - run.keys))};
                known = true;
            }
        if (c == ' ') {
            expected = {' '};  // Alt+Space is a space to the BIOS
            known = true;
        }
        if (extended_only.find(c) != std::string_view::npos) known = true;
        ASSERT_TRUE(known) << "no expectation for this byte";
        EXPECT_EQ(decode(std::string("\033") + c, {}, 0), expected);
    }
}

TEST(KeyDecoder, AltWithTheKeysThatWouldQuitOrSpeedUpGivesNothing) {
    // Under the extended service Alt+] would be 0,27 (Esc) and Alt+\ 0,43 ("+").
    EXPECT_EQ(decode("\033]"sv, {}, 0), Keys{});
    EXPECT_EQ(decode("\033\\"sv, {}, 0), Keys{});
    // ESC ] is over at once and does not open a string that would swallow the text after it.
    EXPECT_EQ(decode("\033]+"sv, {}, 0), Keys{'+'});
}

TEST(KeyDecoder, ControlByteInsideASequenceAbortsItAndIsReadAgain) {
    // The unfinished sequence is lost, but the byte that broke it off still counts as Ctrl+C.
    EXPECT_EQ(decode("\033[1;5\x03"sv, {}, 0), Keys{3});
    EXPECT_EQ(decode("\033[1\033[A"sv, {}, 0), (Keys{0, 72}));
    EXPECT_EQ(decode("\033[15\x7f"sv, {}, 0), Keys{8});
    // Silence after ESC O would make it Alt+O; a control byte instead discards it, and only Enter
    // remains.
    EXPECT_EQ(decode("\033O\r"sv, {}, 0), Keys{13});
    EXPECT_EQ(decode("\033[[\033OP"sv, {}, 0), (Keys{0, 59}));
    // A byte from 0x80 up also breaks off a sequence, and the character it starts is then read in
    // full.
    EXPECT_EQ(decode("\033[1\xd1\x87"sv, {}, 0), Keys{0xE7});
    // The same holds for half a UTF-8 character: the lead byte is dropped and the "+" that cannot
    // continue it is kept.
    EXPECT_EQ(decode("\xd1+"sv, {}, 0), Keys{'+'});
    EXPECT_EQ(decode("\xe2\x84\033OP"sv, {}, 0), (Keys{0, 59}));
}

TEST(KeyDecoder, OverlongSequenceGivesNothingAndLeaksNothing) {
    // Grows to 2 + 80 + 2 = 84 bytes. The decoder has to go on swallowing up to the final P after
    // it has given up on the sequence, or digits and semicolons would come out as keys.
    std::string sequence = "\033[";
    for (int i = 0; i < 40; ++i) sequence += "1;";
    sequence += "5P";
    EXPECT_EQ(decode(sequence + "+", {}, 0), Keys{'+'});
    // Alt+x as xterm's CSI 27;3;120~ with leading zeros: 32 bytes still count, 33 do not.
    std::string longest = "\033[27;3;" + std::string(21, '0') + "120~";
    // 7 bytes of prefix, 21 zeros and 4 bytes at the end make 32. Asserted because the two checks
    // around the limit mean nothing if the count is off by one.
    ASSERT_EQ(longest.size(), 32u);
    EXPECT_EQ(decode(longest + "-", {}, 0), (Keys{0, 45, '-'}));
    std::string one_too_long = "\033[27;3;" + std::string(22, '0') + "120~";
    EXPECT_EQ(decode(one_too_long + "-", {}, 0), Keys{'-'});
}

TEST(KeyDecoder, EightBitCodesetTypesThroughItsTable) {
    Charset koi8{};  // the two KOI8-R bytes this test types
    // Makes each byte from 0x80 up a character of its own instead of part of a UTF-8 sequence.
    koi8.utf8 = false;
    koi8.in[0xC1] = 0xA0;  // а
    koi8.in[0xDE] = 0xE7;  // ч
    KeyDecoder d;
    decoder_init(d, &koi8);
    // 0xC1 and 0xDE go through the table, 0xFF has no entry set here and gives nothing, ESC 0xDE
    // is Alt with the key that also carries x (0, 45), and 0x41 comes out as A without an entry.
    for (uint8_t byte : {0xC1, 0xDE, 0xFF, 0x1B, 0xDE, 0x41}) decoder_feed(d, byte, START);
    EXPECT_EQ(take_all(d), (Keys{0xA0, 0xE7, 0, 45, 'A'}));
}

TEST(KeyDecoder, FifoKeepsOrderAndNeverSplitsAPair) {
    static const Charset charset = utf8_charset();
    KeyDecoder d;
    decoder_init(d, &charset);
    // Leaves exactly one free place, too few for the two bytes of F1. Storing only its 0 would
    // make the reader take the next key for a scan code.
    for (int i = 0; i < KEY_FIFO_CAPACITY - 1; ++i) decoder_feed(d, 'a', START);
    // The sv suffix matters in this loop: over a plain literal it would also feed the terminating
    // NUL, which is Ctrl+Space.
    for (char c : "\033OP"sv) decoder_feed(d, static_cast<uint8_t>(c), START);
    Keys keys = take_all(d);
    // Round brackets pick the constructor that repeats a value; braces would make a list of two
    // elements.
    EXPECT_EQ(keys, Keys(KEY_FIFO_CAPACITY - 1, 'a'));  // no room for two: F1 is dropped whole
    // After the overflow and a drain the FIFO must work normally, with the pair kept together
    // between two single keys.
    for (char c : "x\033OPy"sv) decoder_feed(d, static_cast<uint8_t>(c), START);
    EXPECT_EQ(take_all(d), (Keys{'x', 0, 59, 'y'}));
    EXPECT_EQ(decoder_take_key(d), 0);
}

TEST(KeyDecoder, AReadOfTheRoomLeftLosesNoKeyByte) {
    // One read of as many NULs (Ctrl+Space, 0 and 3: the most a byte gives) as
    // the room allows, within the 100 ms of what is pending or after them.
    struct Case {
        const char* name;
        std::string before;
        bool after_deadline;
        // How many bytes may be read at once. With ESC expired, 127 NULs make 1 + 2 * 127 = 255
        // key bytes, and one more would make 257; with 100 keys and an expired ESC it is 101 + 2 *
        // 77 = 255. No row comes to more than 256.
        int room;
        Keys first;  // then 0, 3 for each NUL that is a key of its own
        int pairs;
    };
    const Case cases[] = {
        {"nothing pending", "", false, 128, {}, 128},
        {"ESC", "\033", false, 127, {}, 126},  // ESC NUL is Alt with a control key: nothing
        {"ESC, expired", "\033", true, 127, {27}, 127},
        {"ESC ESC", "\033\033", false, 127, {27}, 126},
        {"ESC ESC, expired", "\033\033", true, 127, {27, 27}, 127},
        {"ESC O", "\033O", false, 127, {}, 127},  // the NUL cuts it off
        {"ESC O, expired", "\033O", true, 127, {0, 24}, 127},
        {"half a sequence", "\033[1;5", true, 128, {}, 128},
        {"a key waiting, ESC ESC expired", "a\033\033", true, 126, {'a', 27, 27}, 126},
        {"a key waiting, ESC O expired", "a\033O", true, 126, {'a', 0, 24}, 126},
        {"100 keys waiting, ESC expired", std::string(100, 'a') + "\033", true, 77,
         [] {
             Keys keys(100, 'a');
             keys.push_back(27);
             return keys;
         }(),
         77},
    };
    static const Charset charset = utf8_charset();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyDecoder d;
        decoder_init(d, &charset);
        for (char byte : c.before) decoder_feed(d, static_cast<uint8_t>(byte), START);
        // Asked before the time of the next read is known, so the answer must hold whether the
        // pending bytes expire or are continued. That is why the ESC, ESC ESC and ESC O rows each
        // have the same room with and without expiry.
        const int room = decoder_room(d);
        EXPECT_EQ(room, c.room);
        const int64_t now = START + (c.after_deadline ? LONG_GAP : SHORT_GAP);
        // The whole read has one timestamp and decoder_expire is not called, so the first NUL
        // makes decoder_feed settle an expired start, and the keys from that take up room too.
        for (int i = 0; i < room; ++i) decoder_feed(d, 0, now);
        Keys expected = c.first;
        for (int i = 0; i < c.pairs; ++i) expected.insert(expected.end(), {0, 3});
        const Keys keys = take_all(d);
        EXPECT_EQ(keys.size(), expected.size());
        EXPECT_EQ(keys, expected);
    }
}

TEST(KeyDecoder, ReadsOfTheRoomLeftGiveWhatByteByByteGives) {
    // The same bytes at the same times, once taken out after every byte (the
    // FIFO never fills) and once in reads as large as the room allows.
    static const Charset charset = utf8_charset();
    // ESC stands in three of the 14 places and NUL in two, so that pending starts and two-byte
    // keys are frequent. The last two bytes form one character when they happen to follow each
    // other.
    const uint8_t alphabet[] = {0x1B, 0x1B, 0x1B, 0,   0,   '[',  'O',
                                'x',  '1',  ';',  '~', 'P', 0xD1, 0x87};
    // A fixed seed makes each run repeatable, so the run number in a failure message leads back to
    // the same bytes.
    std::mt19937 random(7);
    for (int run = 0; run < 300; ++run) {
        KeyDecoder byte_by_byte, in_reads;
        decoder_init(byte_by_byte, &charset);
        decoder_init(in_reads, &charset);
        Keys expected, keys;
        int64_t now = START;
        for (int read = 0; read < 20; ++read) {
            // About one read in three comes after the timeout; the others come 1 ms later, so that
            // a sequence begun in one read can end in the next.
            now += random() % 3 == 0 ? LONG_GAP : MS;
            // Taken from the decoder whose FIFO may still hold keys from earlier rounds, so the
            // room has to shrink with what was left there.
            const int room = decoder_room(in_reads);
            // Half the reads are NULs (two key bytes each, the most a byte gives),
            // perhaps ending in the start of something still pending after them.
            const bool dense = random() % 2 == 0;
            for (int i = 0; i < room; ++i) {
                uint8_t byte = alphabet[random() % sizeof alphabet];
                // The last two bytes of a dense read stay random, which lets it end in something
                // like ESC O.
                if (dense && i < room - 2) byte = 0;
                // Both decoders get the same byte at the same time; they differ only in when their
                // keys are taken out.
                decoder_feed(byte_by_byte, byte, now);
                const Keys some = take_all(byte_by_byte);
                expected.insert(expected.end(), some.begin(), some.end());
                decoder_feed(in_reads, byte, now);
            }
            // Only part of the keys is taken before the next read, as a slow reader would.
            for (int i = int(random() % 300); i > 0 && decoder_has_key(in_reads); --i)
                keys.push_back(decoder_take_key(in_reads));
        }
        // Collects what the partial reads left behind. A sequence still pending after the last
        // read is expired in neither decoder, so it is missing from both lists alike.
        const Keys rest = take_all(in_reads);
        keys.insert(keys.end(), rest.begin(), rest.end());
        ASSERT_EQ(keys, expected) << "run " << run;
    }
}

TEST(KeyDecoder, DiscardDropsKeysAndHalfSequences) {
    static const Charset charset = utf8_charset();
    KeyDecoder d;
    decoder_init(d, &charset);
    // Leaves two finished keys in the FIFO and an open sequence behind them, the two kinds of
    // state that a discard has to clear.
    for (char c : "ab\033[1"sv) decoder_feed(d, static_cast<uint8_t>(c), START);
    decoder_discard(d);
    EXPECT_FALSE(decoder_has_key(d));
    EXPECT_FALSE(decoder_pending(d));
    // Fed at the same instant, so no timeout can help: if any of ESC [ 1 were remembered, the "+"
    // would be swallowed as part of it.
    decoder_feed(d, '+', START);
    EXPECT_EQ(take_all(d), Keys{'+'});
}

}  // namespace

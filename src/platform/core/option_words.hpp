// Command-line options in the GNU style, as plain data. A word (one argv
// entry, as the shell passes it) that begins with "--" is an option,
// "--NAME" or "--NAME=VALUE"; "--" alone ends the options, and every word
// after it is plain, whatever it looks like. Options may stand anywhere
// before that. Names are matched whole: no abbreviations, so that a new
// option never changes what an existing command line means.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/core/platform_core.hpp"

/// One option the program takes: a row of the platform's table.
struct Option {
    const char* name;        // after the "--"
    const char* value_name;  // "PATH" for --NAME=PATH; nullptr when the option takes no value
    const char* summary;     // its text in the usage, ASCII; each "\n" starts a further line
    void (*act)(std::string_view value);  // called once every option word has been checked
    // The value of a bare --NAME, for an option whose value may be left out
    // (--NAME[=VALUE]); nullptr when --NAME needs its value.
    const char* default_value = nullptr;
};

enum class WordKind { PLAIN, END_OF_OPTIONS, OPTION };

struct OptionWord {
    WordKind kind;
    std::string_view name;   // OPTION: between the "--" and the first "=" or the end
    bool has_value;          // OPTION: an "=" follows the name
    std::string_view value;  // OPTION: everything after that "=", empty included
};

/// What a word is; a plain word leaves the other fields empty.
OptionWord classify_word(const char* word);

/// The table's row of that name; nullptr when there is none.
const Option* find_option(std::string_view name, const Option* options, size_t count);

enum class OptionFault {
    NONE,
    UNKNOWN,         // no row has that name
    VALUE_MISSING,   // the row wants --NAME=VALUE, has no default, and the word has no "="
    VALUE_UNWANTED,  // the row takes no value and the word has an "="
};

struct OptionCheck {
    OptionFault fault;
    int word;  // argv index of the first faulty word; 0 when there is none
};

/// Looks up every option word from argv[1] to the end or to "--" and
/// reports the first one that is wrong.
OptionCheck check_options(int argc, char** argv, const Option* options, size_t count);

/// Copies `word` for a message on a terminal, so that no control sequence goes
/// out: bytes below 32, 127, a lone byte 0x80-0x9F (CSI and the other C1
/// controls of 8-bit terminals) and a UTF-8 character U+0080-U+009F each
/// become one '?'. Every other UTF-8 character passes whole, and so does any
/// other byte from 0xA0 up (the locale's). Cut to `capacity` - 1 bytes, the
/// last three of them "...", when what it shows is longer, never inside a
/// UTF-8 character. NUL-terminated; returns the length.
size_t printable_word(std::string_view word, char* out, size_t capacity);

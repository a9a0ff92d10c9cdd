#include "platform/core/option_words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct WordCase {
    const char* word;
    WordKind kind;
    const char* name;
    bool has_value;
    const char* value;
};

const WordCase WORD_CASES[] = {
    {"", WordKind::PLAIN, "", false, ""},
    {"-", WordKind::PLAIN, "", false, ""},
    {"-h", WordKind::PLAIN, "", false, ""},
    {"/?", WordKind::PLAIN, "", false, ""},
    {" --help", WordKind::PLAIN, "", false, ""},  // a word is judged by its first bytes
    {"x--help", WordKind::PLAIN, "", false, ""},
    {"--", WordKind::END_OF_OPTIONS, "", false, ""},
    {"--help", WordKind::OPTION, "help", false, ""},
    {"--help x", WordKind::OPTION, "help x", false, ""},  // one word, however it is spaced
    {"--pulses=/tmp/p", WordKind::OPTION, "pulses", true, "/tmp/p"},
    {"--pulses=a=b", WordKind::OPTION, "pulses", true, "a=b"},  // the first "=" splits
    {"--pulses=", WordKind::OPTION, "pulses", true, ""},
    {"---", WordKind::OPTION, "-", false, ""},
    {"--=x", WordKind::OPTION, "", true, "x"},
};

TEST(Options, WordsThatBeginWithTwoDashesAreOptionsAndTwoDashesAloneEndThem) {
    for (const WordCase& c : WORD_CASES) {
        SCOPED_TRACE(std::string("word \"") + c.word + "\"");
        const OptionWord word = classify_word(c.word);
        EXPECT_EQ(word.kind, c.kind);
        EXPECT_EQ(word.name, c.name);
        EXPECT_EQ(word.has_value, c.has_value);
        EXPECT_EQ(word.value, c.value);
    }
}

void no_action(std::string_view) {}

// A table like the program's, with one option that takes a value and one
// whose value may be left out.
const Option TABLE[] = {
    {"help", nullptr, "show this text and exit", no_action},
    {"version", nullptr, "show the version and exit", no_action},
    {"pulses", "PATH", "write each pulse to PATH", no_action},
    {"click", "DEVICE", "play each pulse on DEVICE", no_action, "default"},
};
constexpr size_t TABLE_SIZE = sizeof TABLE / sizeof TABLE[0];

struct CheckCase {
    std::vector<std::string> words;
    OptionFault fault;
    int word;
};

const CheckCase CHECK_CASES[] = {
    {{}, OptionFault::NONE, 0},
    {{"/?", "-h", "-help", "x"}, OptionFault::NONE, 0},
    {{"--help", "/?", "--version", "--pulses=p"}, OptionFault::NONE, 0},
    {{"--pulses="}, OptionFault::NONE, 0},  // an empty value is for the option to judge
    {{"--hlep"}, OptionFault::UNKNOWN, 1},
    {{"/?", "--hel"}, OptionFault::UNKNOWN, 2},  // no abbreviations
    {{"--HELP"}, OptionFault::UNKNOWN, 1},
    {{"---help"}, OptionFault::UNKNOWN, 1},
    {{"--=x"}, OptionFault::UNKNOWN, 1},
    {{"--help", "--x", "--y"}, OptionFault::UNKNOWN, 2},  // the first wrong word is named
    {{"--help", "--", "--hlep", "--help=x"}, OptionFault::NONE, 0},  // plain after "--"
    {{"--", "--"}, OptionFault::NONE, 0},
    {{"x", "--hlep", "--"}, OptionFault::UNKNOWN, 2},
    {{"--help=x"}, OptionFault::VALUE_UNWANTED, 1},
    {{"--version="}, OptionFault::VALUE_UNWANTED, 1},
    {{"--pulses"}, OptionFault::VALUE_MISSING, 1},
    {{"--click", "--click=hw:0", "--click="}, OptionFault::NONE, 0},  // the value may be left out
    {{"--click", "--pulses"}, OptionFault::VALUE_MISSING, 2},
    {{"--help", "--pulses", "p"}, OptionFault::VALUE_MISSING, 2},
};

TEST(Options, CheckNamesTheFirstWordThatIsNoOptionOfTheTableOrMisusesItsValue) {
    for (const CheckCase& c : CHECK_CASES) {
        std::vector<std::string> texts = c.words;
        texts.insert(texts.begin(), "pulsegen");
        std::vector<char*> argv;
        std::string shown;
        for (std::string& t : texts) {
            argv.push_back(t.data());
            shown += " " + t;
        }
        argv.push_back(nullptr);
        SCOPED_TRACE("command line:" + shown);
        const OptionCheck check = check_options(int(texts.size()), argv.data(), TABLE, TABLE_SIZE);
        EXPECT_EQ(check.fault, c.fault);
        EXPECT_EQ(check.word, c.word);
    }
}

TEST(Options, FindMatchesWholeNamesOnly) {
    EXPECT_EQ(find_option("version", TABLE, TABLE_SIZE), &TABLE[1]);
    EXPECT_EQ(find_option("pulses", TABLE, TABLE_SIZE), &TABLE[2]);
    for (const char* name : {"", "v", "versio", "versions", "Version", "pulses=p"})
        EXPECT_EQ(find_option(name, TABLE, TABLE_SIZE), nullptr) << name;
}

struct PrintableCase {
    std::string word;
    size_t capacity;
    std::string shown;
};

// clang-format off
const PrintableCase PRINTABLE_CASES[] = {
    {"--hlep", 100, "--hlep"},
    {"--\x1b[2J\x1b]0;t\a", 100, "--?[2J?]0;t?"},  // no escape sequence reaches the terminal
    {std::string("a\0b", 3), 100, "a?b"},
    {"\t\r\n\x7f", 100, "????"},
    {"--\xd1\x87\xff", 100, "--\xd1\x87\xff"},  // bytes from 128 up are the locale's
    {"--abcdefgh", 11, "--abcdefgh"},           // exactly fits
    {"--abcdefghi", 11, "--abcde..."},
    {"--abc", 3, ".."},
    {"--abc", 1, ""},
    // C1 controls: CSI is 0x9B on an 8-bit terminal, U+009B on a UTF-8 one.
    {"--\x9b" "2J", 100, "--?2J"},
    {"--\xc2\x9b" "2J", 100, "--?2J"},                // one '?' for the character
    {"\x80\x9f\xa0\xff", 100, "??\xa0\xff"},          // alone, 0x80-0x9F are controls, the rest not
    {"\xc2\x80\xc2\x9f\xc2\xa0", 100, "??\xc2\xa0"},  // U+0080 and U+009F; U+00A0 is none
    // Inside a character, 0x80-0x9F are continuation bytes and no controls: /tmp/такт.
    {"/tmp/\xd1\x82\xd0\xb0\xd0\xba\xd1\x82", 100, "/tmp/\xd1\x82\xd0\xb0\xd0\xba\xd1\x82"},
    {"\xe2\x80\x9c\xf0\x9f\x98\x80", 100, "\xe2\x80\x9c\xf0\x9f\x98\x80"},  // U+201C, U+1F600
    // Outside a well-formed character they are lone bytes.
    {"\xd1\x82\x82", 100, "\xd1\x82?"},      // one continuation too many
    {"\xe2\x80", 100, "\xe2?"},              // cut short
    {"\xc1\x9b", 100, "\xc1?"},              // an overlong '['
    {"\xe0\x82\x9b", 100, "\xe0??"},         // another
    {"\xed\xa0\x80", 100, "\xed\xa0?"},      // a surrogate
    {"\xf4\x90\x80\x80", 100, "\xf4???"},    // past U+10FFFF
    // The cut keeps whole characters and judges by what is shown.
    {"--\xd1\x82\xd1\x82\xd1\x82\xd1\x82\xd1\x82", 11, "--\xd1\x82\xd1\x82..."},
    {"--\xd1\x82\xd1\x82\xd1\x82\xd1\x82", 11, "--\xd1\x82\xd1\x82\xd1\x82\xd1\x82"},  // fits
    {"ab\xf0\x9f\x98\x80" "cdefgh", 8, "ab..."},
    {"\xc2\x9b\xc2\x9b\xc2\x9b\xc2\x9b\xc2\x9b\xc2\x9b", 7, "??????"},  // 12 bytes, 6 shown
};
// clang-format on

TEST(Options, PrintableWordsCarryNoControlBytesAndAreCut) {
    for (const PrintableCase& c : PRINTABLE_CASES) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", shown " + c.shown);
        char out[128];
        std::fill(std::begin(out), std::end(out), '#');
        const size_t length = printable_word(c.word, out, c.capacity);
        EXPECT_EQ(std::string(out, length), c.shown);
        EXPECT_EQ(out[length], '\0');
        EXPECT_EQ(out[c.capacity], '#');  // nothing beyond the capacity
    }
}

}  // namespace

/*
 * Runs tables of command-line words through the option functions and compares each result with a
 * fixed expected value. Single words are split into kind, name and value; whole command lines are
 * then checked against a small option table, which the lookup test shares. The last table covers
 * turning a word into printable text within a given buffer size. The shared tables are constant,
 * so the tests do not depend on their order.
 */
#include "platform/core/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// has_value tells "--pulses=" from "--pulses": both leave value empty, but the flag is true for
// the first alone.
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

// Fills the action slot of the table's rows; it does nothing, so the results rest on the words
// alone.
void no_action(std::string_view) {}

// A table like the program's, with one option that takes a value.
const Option TABLE[] = {
    {"help", nullptr, "show this text and exit", no_action},
    {"version", nullptr, "show the version and exit", no_action},
    {"pulses", "PATH", "write each pulse to PATH", no_action},
};
constexpr size_t TABLE_SIZE = sizeof TABLE / sizeof TABLE[0];

// word is an index into argv, where 0 is the program's name, so the first of words is 1; without a
// fault it is 0. For {"x", "--hlep", "--"} it is 2.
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
    {{"--help", "--pulses", "p"}, OptionFault::VALUE_MISSING, 2},
};

TEST(Options, CheckNamesTheFirstWordThatIsNoOptionOfTheTableOrMisusesItsValue) {
    for (const CheckCase& c : CHECK_CASES) {
        // A copy, since the cases are const and argv takes pointers to writable characters.
        std::vector<std::string> texts = c.words;
        // The name goes in before pointers are taken: inserting later would move the strings and
        // leave argv dangling.
        texts.insert(texts.begin(), "pulsegen");
        std::vector<char*> argv;
        std::string shown;
        for (std::string& t : texts) {
            argv.push_back(t.data());
            shown += " " + t;
        }
        // argv ends in a null pointer, as main receives it; the count passed below comes from
        // texts and leaves it out.
        argv.push_back(nullptr);
        SCOPED_TRACE("command line:" + shown);
        const OptionCheck check = check_options(int(texts.size()), argv.data(), TABLE, TABLE_SIZE);
        EXPECT_EQ(check.fault, c.fault);
        EXPECT_EQ(check.word, c.word);
    }
}

TEST(Options, FindMatchesWholeNamesOnly) {
    // Compares addresses: the result points into the table passed in, not at a copy.
    EXPECT_EQ(find_option("version", TABLE, TABLE_SIZE), &TABLE[1]);
    EXPECT_EQ(find_option("pulses", TABLE, TABLE_SIZE), &TABLE[2]);
    for (const char* name : {"", "v", "versio", "versions", "Version", "pulses=p"})
        EXPECT_EQ(find_option(name, TABLE, TABLE_SIZE), nullptr) << name;
}

// word is a std::string so that it can hold a zero byte. capacity includes the closing zero: at
// 11, ten characters fit, so "--abcdefghi" keeps seven and gains three dots.
struct PrintableCase {
    std::string word;
    size_t capacity;
    std::string shown;
};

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
};

TEST(Options, PrintableWordsCarryNoControlBytesAndAreCut) {
    for (const PrintableCase& c : PRINTABLE_CASES) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", shown " + c.shown);
        // Has to be longer than the largest capacity in the table, 100, because out[c.capacity] is
        // read below.
        char out[128];
        std::fill(std::begin(out), std::end(out), '#');
        const size_t length = printable_word(c.word, out, c.capacity);
        EXPECT_EQ(std::string(out, length), c.shown);
        EXPECT_EQ(out[length], '\0');
        EXPECT_EQ(out[c.capacity], '#');  // nothing beyond the capacity
    }
}

}  // namespace

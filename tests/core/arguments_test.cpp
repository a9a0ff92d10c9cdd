/*
 * Checks how a command line is split into arguments and how they are handed back by an index that
 * starts at 1. CommandLine builds an argv from plain words, arguments_init counts the arguments in
 * it, and arguments_get is then asked for them. Tabled cases are read in several orders, so an
 * answer that depended on the previous request would show. Further tests cover indexes outside the
 * count and very long or very many arguments.
 */
#include "platform/core/arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// argv as the system passes it: the program's name, then the words.
struct CommandLine {
    // Owns the characters that argv points into, so it must not change once argv is filled. A copy
    // of the object would still point at the original's strings.
    std::vector<std::string> texts;
    std::vector<char*> argv;
    explicit CommandLine(std::vector<std::string> words) : texts(std::move(words)) {
        // Must come before the pointers are taken: inserting moves the strings, and pointers taken
        // earlier could dangle.
        texts.insert(texts.begin(), "pulsegen");
        for (std::string& t : texts) argv.push_back(t.data());
        argv.push_back(nullptr);
    }
    int argc() const { return int(texts.size()); }
};

struct SplitCase {
    std::vector<std::string> words;
    std::vector<std::string> arguments;
};

}  // namespace

static const SplitCase SPLIT_CASES[] = {
    {{}, {}},
    {{"/?"}, {"/?"}},
    {{"/?", "/?"}, {"/?", "/?"}},
    {{"a\tb"}, {"a", "b"}},    // a tab separates
    {{"\"/?\""}, {"\"/?\""}},  // no quoting: four characters
    {{"\"/? - x\""}, {"\"/?", "-", "x\""}},
    {{"", " ", "\t\r\n"}, {}},
    {{"  x  ", "", "y"}, {"x", "y"}},
    {{"\x01"
      "a\x1f"
      "b c\x7f"},
     {"a", "b", "c\x7f"}},                                   // 1 to 32 separate, 127 does not
    {{"\xd1\x87\xff", "\x80!"}, {"\xd1\x87\xff", "\x80!"}},  // bytes from 128 up belong
    {{"/?/?", "x/?"}, {"/?/?", "x/?"}},
    {{"ab", "cd"}, {"ab", "cd"}},  // word boundaries separate too
};

static void expect_split(const SplitCase& c, const std::vector<int>& order) {
    CommandLine line(c.words);
    ArgumentList list;
    arguments_init(list, line.argc(), line.argv.data());
    // A wrong count ends this helper here, before any index is tried.
    ASSERT_EQ(list.count, int(c.arguments.size()));
    for (int i : order)
        EXPECT_EQ(arguments_get(list, i), c.arguments[size_t(i - 1)]) << "argument " << i;
}

TEST(Arguments, SplitAtControlBytesAndBlanksOnly) {
    for (const SplitCase& c : SPLIT_CASES) {
        SCOPED_TRACE(testing::Message() << "case with " << c.words.size() << " words, first "
                                        << (c.words.empty() ? "-" : c.words[0]));
        const int n = int(c.arguments.size());
        std::vector<int> backwards, forwards, scattered;
        for (int i = n; i >= 1; --i) backwards.push_back(i);
        for (int i = 1; i <= n; ++i) forwards.push_back(i);
        // Steps by 7 modulo n: n = 3 gives 2, 3, 1. Each index comes up once as long as n is not a
        // multiple of 7. With n = 0 the loop never runs, so there is no division by zero.
        for (int i = 1; i <= n; ++i) scattered.push_back(1 + (i * 7) % n);
        expect_split(c, backwards);
        expect_split(c, forwards);
        expect_split(c, scattered);
    }
}

TEST(Arguments, OutsideTheCountIsEmpty) {
    CommandLine line({"a", "b"});
    ArgumentList list;
    arguments_init(list, line.argc(), line.argv.data());
    // Index 3 is asked again last, after the other misses; the valid indexes below must still
    // answer after them.
    for (int i : {3, 0, -1, 1000, 3}) EXPECT_EQ(arguments_get(list, i), "") << "argument " << i;
    EXPECT_EQ(arguments_get(list, 2), "b");
    EXPECT_EQ(arguments_get(list, 1), "a");
    CommandLine none({});
    // Reuses the filled list, so the earlier count of 2 has to be replaced.
    arguments_init(list, none.argc(), none.argv.data());
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(arguments_get(list, 1), "");
}

TEST(Arguments, NoLimitOnLengthOrCount) {
    std::string long_argument(300000, 'x');
    long_argument[150000] = '\xe9';
    std::string many;
    // Even i adds "a", odd i adds "/?", giving 200000 arguments after the long one. Argument 2
    // comes from i = 0, so the parity of the index tells which text to expect.
    for (int i = 0; i < 200000; ++i) many += i % 2 ? "/? " : "a\t";
    CommandLine line({long_argument, many});
    ArgumentList list;
    arguments_init(list, line.argc(), line.argv.data());
    ASSERT_EQ(list.count, 200001);
    // Last first, as the help scan walks them; each step is short, so this is quick.
    for (int i = list.count; i >= 2; --i)
        ASSERT_EQ(arguments_get(list, i), i % 2 ? "/?" : "a") << i;
    EXPECT_EQ(arguments_get(list, 1), long_argument);
}

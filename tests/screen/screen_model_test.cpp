#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/screen_buffer.hpp"

namespace {

ScreenBuffer screen;  // too large for the stack

void write_bytes(std::string_view bytes) {
    for (char byte : bytes) screen_write(screen, uint8_t(byte));
}

std::string row_text(int row) {
    return std::string(reinterpret_cast<const char*>(screen.cells[row - 1]),
                       size_t(screen.columns));
}

std::vector<std::string> rows_text() {
    std::vector<std::string> rows;
    for (int row = 1; row <= screen.rows; ++row) rows.push_back(row_text(row));
    return rows;
}

struct WriteCase {
    const char* bytes;  // written from column 1, row 1 of a blank 5x3 model
    std::vector<std::string> rows;
    int cursor_column, cursor_row;
};

TEST(ScreenModel, WritesWrapsScrollsAndControlBytes) {
    const WriteCase cases[] = {
        {"abc", {"abc  ", "     ", "     "}, 4, 1},
        {"abcde", {"abcde", "     ", "     "}, 1, 2},  // the last column wraps at once
        {"abcdefg", {"abcde", "fg   ", "     "}, 3, 2},
        {"\x8f\xe0\xa8\xa2\xa5\xe2", {"\x8f\xe0\xa8\xa2\xa5", "\xe2    ", "     "}, 2, 2},
        {"11111222223333", {"11111", "22222", "3333 "}, 5, 3},
        {"111112222233333", {"22222", "33333", "     "}, 1, 3},  // the bottom-right cell scrolls
        {"11111222223333344", {"22222", "33333", "44   "}, 3, 3},
        {"ab\rX", {"Xb   ", "     ", "     "}, 2, 1},
        {"ab\nX", {"ab   ", "  X  ", "     "}, 4, 2},  // LF keeps the column
        {"ab\r\ncd", {"ab   ", "cd   ", "     "}, 3, 2},
        {"a\n\n\nb", {"     ", "     ", " b   "}, 3, 3},  // LF below the bottom row scrolls
        {"1\r\n2\r\n3\r\n4", {"2    ", "3    ", "4    "}, 2, 3},
        {"a\x07"
         "b",
         {"ab   ", "     ", "     "},
         3,
         1},
        {"ab\bX", {"aX   ", "     ", "     "}, 3, 1},
        {"\b\bX", {"X    ", "     ", "     "}, 2, 1},                  // BS stops at column 1
        {"abcde\bX", {"abcde", "X    ", "     "}, 2, 2},               // and never goes up a row
        {"\x01\x7f\xff", {"\x01\x7f\xff  ", "     ", "     "}, 4, 1},  // other bytes are glyphs
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.bytes);
        screen_init(screen, 5, 3);
        write_bytes(c.bytes);
        EXPECT_EQ(rows_text(), c.rows);
        EXPECT_EQ(screen.cursor_column, c.cursor_column);
        EXPECT_EQ(screen.cursor_row, c.cursor_row);
    }
}

TEST(ScreenModel, GoToOutsideTheModelLeavesTheCursor) {
    struct Case {
        int column, row, expected_column, expected_row;
    };
    const Case cases[] = {
        {5, 3, 5, 3}, {1, 1, 1, 1}, {0, 1, 2, 2},   {6, 1, 2, 2},
        {1, 0, 2, 2}, {1, 4, 2, 2}, {-1, -1, 2, 2}, {6, 4, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.column << "," << c.row);
        screen_init(screen, 5, 3);
        screen_go_to(screen, 2, 2);
        screen_go_to(screen, c.column, c.row);
        EXPECT_EQ(screen.cursor_column, c.expected_column);
        EXPECT_EQ(screen.cursor_row, c.expected_row);
    }
}

TEST(ScreenModel, ClearToRowEndKeepsTheCursorAndOtherRows) {
    struct Case {
        int column;
        const char* row;
    };
    const Case cases[] = {{1, "     "}, {3, "fg   "}, {5, "fghi "}};
    for (const Case& c : cases) {
        screen_init(screen, 5, 3);
        write_bytes("abcdefghijklmn");
        screen_go_to(screen, c.column, 2);
        screen_clear_to_row_end(screen);
        EXPECT_EQ(rows_text(), (std::vector<std::string>{"abcde", c.row, "klmn "}));
        EXPECT_EQ(screen.cursor_column, c.column);
        EXPECT_EQ(screen.cursor_row, 2);
    }
}

TEST(ScreenModel, ClearBlanksEverythingAndHomes) {
    screen_init(screen, 5, 3);
    write_bytes("abcdefghijklm");
    screen.changed = false;
    screen_clear(screen);
    EXPECT_EQ(rows_text(), (std::vector<std::string>{"     ", "     ", "     "}));
    EXPECT_EQ(screen.cursor_column, 1);
    EXPECT_EQ(screen.cursor_row, 1);
    EXPECT_TRUE(screen.changed);
}

TEST(ScreenModel, ChangedOnlyWhenACellTakesANewValue) {
    struct Case {
        const char* before;
        const char* then;
        bool changed;
    };
    const Case cases[] = {
        {"abc", "\rabc", false},                                // the same text again
        {"abc", "\rabd", true},  {"abc", "\r\n\b\x07", false},  // cursor moves only
        {"", "\n\n\n\n", false},  // a blank model scrolled stays blank
        {"a", "\n\n\n", true},    // scrolling loses the "a"
        {"abc", "\r  ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.then);
        screen_init(screen, 5, 3);
        write_bytes(c.before);
        screen.changed = false;
        write_bytes(c.then);
        EXPECT_EQ(screen.changed, c.changed);
    }
    screen_init(screen, 5, 3);
    screen_go_to(screen, 3, 2);
    screen_clear_to_row_end(screen);
    screen_clear(screen);
    EXPECT_FALSE(screen.changed);
}

TEST(ScreenModel, ResizeKeepsTheOverlapAndClampsTheCursor) {
    screen_init(screen, 5, 3);
    write_bytes("abcdefghijklmn");  // cursor at 5,3
    screen_resize(screen, 3, 4);
    EXPECT_EQ(rows_text(), (std::vector<std::string>{"abc", "fgh", "klm", "   "}));
    EXPECT_EQ(screen.cursor_column, 3);
    EXPECT_EQ(screen.cursor_row, 3);
    EXPECT_FALSE(screen.shown_known);

    // Growing again shows blanks, not the cells the smaller size dropped.
    screen_resize(screen, 6, 2);
    EXPECT_EQ(rows_text(), (std::vector<std::string>{"abc   ", "fgh   "}));
    EXPECT_EQ(screen.cursor_row, 2);
    screen_resize(screen, 6, 4);
    EXPECT_EQ(rows_text(), (std::vector<std::string>{"abc   ", "fgh   ", "      ", "      "}));
}

TEST(ScreenModel, SizesOutsideTheRangeFallBack) {
    struct Case {
        int columns, rows, expected_columns, expected_rows;
    };
    const Case cases[] = {
        {0, 0, 80, 25},
        {0, 40, 80, 25},
        {132, -1, 80, 25},
        {1, 1, 1, 1},
        {1000, 1000, SCREEN_MAX_COLUMNS, SCREEN_MAX_ROWS},
    };
    for (const Case& c : cases) {
        screen_init(screen, c.columns, c.rows);
        EXPECT_EQ(screen.columns, c.expected_columns);
        EXPECT_EQ(screen.rows, c.expected_rows);
        screen_init(screen, 7, 7);
        screen_resize(screen, c.columns, c.rows);
        EXPECT_EQ(screen.columns, c.expected_columns);
        EXPECT_EQ(screen.rows, c.expected_rows);
    }
}

TEST(ScreenModel, OneColumnModelWrapsEveryByte) {
    screen_init(screen, 1, 2);
    write_bytes("xyz");
    EXPECT_EQ(rows_text(), (std::vector<std::string>{"z", " "}));
    EXPECT_EQ(screen.cursor_row, 2);
    EXPECT_EQ(screen.cursor_column, 1);
}

}  // namespace

/*
 * Drives a screen model byte by byte and compares its cells, cursor and window fields with tables
 * of expected values. The cases share one global buffer, so each starts with screen_init, which
 * sets the window size and wipes what the case before left. Bytes go in through write_bytes, and
 * written_rows turns the cells back into short strings that are easy to read in a failure. Columns
 * and rows count from 1 throughout.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/screen_buffer.hpp"

namespace {

ScreenBuffer screen;  // too large for the stack

void write_bytes(std::string_view bytes) {
    for (char byte : bytes) screen_write(screen, uint8_t(byte));
}

// Rows count from 1 but the cells from 0. The length is passed because a row is a plain run of
// cells with no terminator; row is not checked and must be from 1 to SCREEN_ROWS.
std::string row_text(int row) {
    return std::string(reinterpret_cast<const char*>(screen.cells[row - 1]), SCREEN_COLUMNS);
}

// The rows that hold anything but blanks, numbered from 1, as "row|text"
// with the blanks at the end of the text dropped.
std::vector<std::string> written_rows() {
    std::vector<std::string> rows;
    for (int row = 1; row <= SCREEN_ROWS; ++row) {
        std::string text = row_text(row);
        // On a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole text
        // is erased and the row is left out.
        text.erase(text.find_last_not_of(' ') + 1);
        if (!text.empty()) rows.push_back(std::to_string(row) + "|" + text);
    }
    return rows;
}

// A negative count would become a huge size_t, so count must be 0 or more.
std::string blanks(int count) { return std::string(size_t(count), ' '); }

// Fills rows 1 to 25 with "r1", "r2", ... at column 1, so that a scroll shows.
void number_the_rows() {
    for (int row = 1; row <= SCREEN_ROWS; ++row) {
        // Placing each row with a cursor move avoids line feeds, so nothing scrolls here; the
        // cursor ends at 4,25, just after "r25".
        screen_go_to(screen, 1, row);
        write_bytes("r" + std::to_string(row));
    }
}

// What written_rows gives once rows first to last have moved up to the top: numbered_rows(3, 25)
// runs from "1|r3" to "23|r25".
std::vector<std::string> numbered_rows(int first, int last) {
    std::vector<std::string> rows;
    for (int row = first; row <= last; ++row)
        rows.push_back(std::to_string(row - first + 1) + "|r" + std::to_string(row));
    return rows;
}

struct WriteCase {
    const char* name;
    int column, row;  // where the bytes are written from, on a blank screen
    std::string bytes;
    std::vector<std::string> rows;  // as written_rows gives them
    int cursor_column, cursor_row;
};

TEST(ScreenModel, WritesWrapsScrollsAndControlBytes) {
    // In the case from 1,24 the first LF reaches row 25 and the next two scroll, taking "a" from
    // row 24 to 22, while "b" keeps column 2. The BEL literal is split because "\x07b" would be
    // read as a single hex escape.
    const WriteCase cases[] = {
        {"text", 1, 1, "abc", {"1|abc"}, 4, 1},
        {"the last column wraps at once", 78, 1, "abc", {"1|" + blanks(77) + "abc"}, 1, 2},
        {"on to the next row", 79, 1, "abcd", {"1|" + blanks(78) + "ab", "2|cd"}, 3, 2},
        {"Cyrillic bytes are cells",
         79,
         3,
         "\x8f\xe0\xa8",
         {"3|" + blanks(78) + "\x8f\xe0", "4|\xa8"},
         2,
         4},
        {"the bottom-right cell scrolls", 80, 25, "Z", {"24|" + blanks(79) + "Z"}, 1, 25},
        {"and the text goes on below", 79, 25, "abc", {"24|" + blanks(78) + "ab", "25|c"}, 2, 25},
        {"CR", 1, 1, "ab\rX", {"1|Xb"}, 2, 1},
        {"LF keeps the column", 1, 1, "ab\nX", {"1|ab", "2|  X"}, 4, 2},
        {"CR LF", 1, 1, "ab\r\ncd", {"1|ab", "2|cd"}, 3, 2},
        {"LF below the bottom row scrolls", 1, 24, "a\n\n\nb", {"22|a", "25| b"}, 3, 25},
        {"BEL is nothing",
         1,
         1,
         "a\x07"
         "b",
         {"1|ab"},
         3,
         1},
        {"BS", 1, 1, "ab\bX", {"1|aX"}, 3, 1},
        {"BS stops at column 1", 1, 1, "\b\bX", {"1|X"}, 2, 1},
        {"and never goes up a row", 80, 1, "a\bX", {"1|" + blanks(79) + "a", "2|X"}, 2, 2},
        {"other bytes are glyphs", 1, 1, "\x01\x7f\xff", {"1|\x01\x7f\xff"}, 4, 1},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        screen_init(screen, 80, 25);
        screen_go_to(screen, c.column, c.row);
        write_bytes(c.bytes);
        EXPECT_EQ(written_rows(), c.rows);
        // The cells alone would not show when a wrap happens: "abc" from column 78 looks the same
        // whether the cursor moves on at once or waits for the next byte.
        EXPECT_EQ(screen.cursor_column, c.cursor_column);
        EXPECT_EQ(screen.cursor_row, c.cursor_row);
    }
}

TEST(ScreenModel, ScrollingLosesTheTopRow) {
    screen_init(screen, 80, 25);
    number_the_rows();
    // The cursor is already on row 25, so both line feeds scroll: r1 and r2 are lost, r3 comes to
    // row 1, and rows 24 and 25 are blank and so not listed.
    write_bytes("\r\n\r\n");
    EXPECT_EQ(written_rows(), numbered_rows(3, 25));
    EXPECT_EQ(screen.cursor_row, 25);
}

TEST(ScreenModel, TheTerminalsSizeChangesNothingOfTheScreen) {
    // Rows long enough to wrap on a narrow terminal, and a row written into
    // the bottom-right cell: the same cells, wraps and scrolls on every
    // terminal, and a resize keeps them.
    const std::pair<int, int> sizes[] = {{1, 1}, {80, 2}, {20, 3}, {80, 25}, {300, 100}, {0, 0}};
    // From 70,25 the first 11 bytes fill columns 70 to 80. The wrap then scrolls once, which drops
    // "Pulses: 12." and lifts the "Speed" line from row 2 to 1; the other 25 letters leave the
    // cursor at column 26.
    const std::vector<std::string> expected = {
        "1|Speed:  1.0 pulses a second, a row longer than twenty",
        "24|" + blanks(69) + "1234567890a",
        "25|bcdefghijklmnopqrstuvwxyz",
    };
    for (auto [columns, rows] : sizes) {
        SCOPED_TRACE(std::to_string(columns) + "x" + std::to_string(rows));
        screen_init(screen, columns, rows);
        write_bytes("Pulses: 12.\r\nSpeed:  1.0 pulses a second, a row longer than twenty\r\n");
        screen_go_to(screen, 70, 25);
        write_bytes("1234567890abcdefghijklmnopqrstuvwxyz");
        EXPECT_EQ(written_rows(), expected);
        EXPECT_EQ(screen.cursor_column, 26);
        EXPECT_EQ(screen.cursor_row, 25);
        // Smaller than the text and the cursor position, so cells or a cursor that followed the
        // window would show here.
        screen_resize_window(screen, 7, 3);
        EXPECT_EQ(written_rows(), expected);
        EXPECT_EQ(screen.cursor_column, 26);
        EXPECT_EQ(screen.cursor_row, 25);
    }
}

TEST(ScreenModel, GoToOutsideTheScreenLeavesTheCursor) {
    struct Case {
        int column, row, expected_column, expected_row;
    };
    // One coordinate out of range drops the whole move, with no clamping: 81,1 leaves the cursor
    // at 2,2, not at 80,1.
    const Case cases[] = {
        {80, 25, 80, 25}, {1, 1, 1, 1},  {0, 1, 2, 2},   {81, 1, 2, 2},
        {1, 0, 2, 2},     {1, 26, 2, 2}, {-1, -1, 2, 2}, {81, 26, 2, 2},
    };
    for (int window_columns : {80, 5}) {  // a narrow terminal moves the cursor no differently
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.column << "," << c.row << " in a window "
                                            << window_columns << " wide");
            screen_init(screen, window_columns, 3);
            // Starting from 2,2 tells an ignored move from one that went home or to an edge.
            screen_go_to(screen, 2, 2);
            screen_go_to(screen, c.column, c.row);
            EXPECT_EQ(screen.cursor_column, c.expected_column);
            EXPECT_EQ(screen.cursor_row, c.expected_row);
        }
    }
}

TEST(ScreenModel, ClearToRowEndKeepsTheCursorAndOtherRows) {
    struct Case {
        int column;
        std::vector<std::string> rows;
    };
    // The cursor's own cell is cleared too: from column 3 the "f" goes and "de" stays; from column
    // 80 only the "F" goes, leaving "E" in column 79 after 3 letters and 75 blanks.
    const Case cases[] = {
        {1, {"1|abc", "3|ghi"}},
        {3, {"1|abc", "2|de", "3|ghi"}},
        {80, {"1|abc", "2|def" + blanks(75) + "E", "3|ghi"}},
    };
    for (const Case& c : cases) {
        screen_init(screen, 80, 25);
        write_bytes("abc\r\ndef");
        screen_go_to(screen, 79, 2);
        write_bytes("EF");  // the cursor wrapped to 1,3
        write_bytes("ghi");
        screen_go_to(screen, c.column, 2);
        screen_clear_to_row_end(screen);
        EXPECT_EQ(written_rows(), c.rows);
        EXPECT_EQ(screen.cursor_column, c.column);
        EXPECT_EQ(screen.cursor_row, 2);
    }
}

TEST(ScreenModel, ClearBlanksEverythingAndHomes) {
    screen_init(screen, 80, 25);
    // Also leaves the cursor away from 1,1, so that the homing below is really tested.
    number_the_rows();
    screen_clear(screen);
    EXPECT_EQ(written_rows(), std::vector<std::string>{});
    EXPECT_EQ(screen.cursor_column, 1);
    EXPECT_EQ(screen.cursor_row, 1);
}

TEST(ScreenModel, ContentsChangeWithACellOrTheCursorNotWithWritesThatPutThemBack) {
    struct Case {
        const char* name;
        const char* before;          // written from 1,1 on a blank screen; noted
        std::function<void()> then;  // compared with what was noted
        bool changed;
    };
    // Where only the cells or only the cursor is under test, the other is put back. After the
    // scroll the cursor returns to 2,1, where writing "a" had left it, so only the lost text can
    // count as a change.
    const Case cases[] = {
        {"the same text again", "abc", [] { screen_go_to(screen, 1, 1), write_bytes("abc"); },
         false},
        {"one new cell", "abc", [] { screen_go_to(screen, 1, 1), write_bytes("abd"); }, true},
        {"the cursor moved", "abc", [] { write_bytes("\r\n"); }, true},
        {"the cursor away and back", "abc", [] { write_bytes("\r\n"), screen_go_to(screen, 4, 1); },
         false},
        {"a cell changed and put back", "abc",
         [] {
             screen_go_to(screen, 2, 1), write_bytes("X");
             screen_go_to(screen, 2, 1), write_bytes("b");
             screen_go_to(screen, 4, 1);
         },
         false},
        {"cleared and written again", "abc", [] { screen_clear(screen), write_bytes("abc"); },
         false},
        {"blanks cleared", "",
         [] {
             screen_go_to(screen, 3, 2), screen_clear_to_row_end(screen);
             screen_clear(screen);
         },
         false},
        {"a scroll loses the text", "a",
         [] { screen_go_to(screen, 1, 25), write_bytes("\n"), screen_go_to(screen, 2, 1); }, true},
        {"a blank screen scrolled", "",
         [] { screen_go_to(screen, 1, 25), write_bytes("\n"), screen_go_to(screen, 1, 1); }, false},
        {"a resize of the window", "abc", [] { screen_resize_window(screen, 10, 2); }, false},
    };
    static ScreenContents last;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        screen_init(screen, 80, 25);
        write_bytes(c.before);
        // Called only to note the state, so the result is dropped; without it the next call would
        // compare with the case before.
        screen_contents_changed(screen, last);
        c.then();
        EXPECT_EQ(screen_contents_changed(screen, last), c.changed);
        EXPECT_FALSE(screen_contents_changed(screen, last));  // noted now
    }
}

TEST(ScreenModel, TheWindowIsTheTerminalsSizeAndShowsWhatOfTheScreenFits) {
    struct Case {
        int columns, rows;  // the terminal's
        int window_columns, window_rows, shown_columns, shown_rows;
    };
    // The shown part is the smaller of window and screen in each direction, so 81x24 shows 80x24.
    // A zero in either direction replaces both: 132x0 becomes 80x25, not 132x25.
    const Case cases[] = {
        {80, 25, 80, 25, 80, 25}, {1, 1, 1, 1, 1, 1},           {80, 2, 80, 2, 80, 2},
        {20, 3, 20, 3, 20, 3},    {300, 100, 300, 100, 80, 25}, {81, 24, 81, 24, 80, 24},
        {0, 0, 80, 25, 80, 25},  // a terminal that does not say counts as the PC's
        {0, 40, 80, 25, 80, 25},  {132, 0, 80, 25, 80, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows));
        screen_init(screen, c.columns, c.rows);
        EXPECT_EQ(screen.window_columns, c.window_columns);
        EXPECT_EQ(screen.window_rows, c.window_rows);
        EXPECT_EQ(screen.shown_columns, c.shown_columns);
        EXPECT_EQ(screen.shown_rows, c.shown_rows);
        EXPECT_FALSE(screen.shown_known);
        // The same sizes again, now reached by a resize; starting from 7x7, which no case uses,
        // keeps the results of the first half from passing for those of the resize.
        screen_init(screen, 7, 7);
        // Set by hand because screen_init leaves it false, and the last check would then pass even
        // if the resize never reset it.
        screen.shown_known = true;
        screen_resize_window(screen, c.columns, c.rows);
        EXPECT_EQ(screen.window_columns, c.window_columns);
        EXPECT_EQ(screen.window_rows, c.window_rows);
        EXPECT_EQ(screen.shown_columns, c.shown_columns);
        EXPECT_EQ(screen.shown_rows, c.shown_rows);
        EXPECT_FALSE(screen.shown_known);
    }
}

}  // namespace

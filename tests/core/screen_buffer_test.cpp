/*
 * Checks a model of an 80 by 25 text screen and the bytes that bring a terminal in line with it.
 * One global screen serves the tests, so each sets it up anew with screen_init. The first tests
 * write to the screen and read back its cells, cursor and window fields. The later ones flush it
 * and compare the exact bytes, feed them to libvterm and compare that terminal cell by cell, or
 * hold their length against the capacity. A flush sends only what differs from what the terminal
 * is believed to show, so the expected bytes depend on the writes, flushes and resizes before it.
 */
#include <gtest/gtest.h>
#include <vterm.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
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

// ---- The screen: cells, cursor, wrap and scroll -----------------------------------

std::string row_text(int row) {
    // Rows count from 1 in the tests and from 0 in the cells. The length is passed because a row
    // of cells has no NUL at its end.
    return std::string(reinterpret_cast<const char*>(screen.cells[row - 1]), SCREEN_COLUMNS);
}

// The rows that hold anything but blanks, numbered from 1, as "row|text"
// with the blanks at the end of the text dropped.
std::vector<std::string> written_rows() {
    std::vector<std::string> rows;
    for (int row = 1; row <= SCREEN_ROWS; ++row) {
        std::string text = row_text(row);
        // On a row of blanks find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
        // text is erased and the row is left out.
        text.erase(text.find_last_not_of(' ') + 1);
        if (!text.empty()) rows.push_back(std::to_string(row) + "|" + text);
    }
    return rows;
}

std::string blanks(int count) { return std::string(size_t(count), ' '); }

// Fills rows 1 to 25 with "r1", "r2", ... at column 1, so that a scroll shows.
void number_the_rows() {
    // Ends with the cursor behind "r25" on the bottom row, so the next line feed scrolls.
    for (int row = 1; row <= SCREEN_ROWS; ++row) {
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

// One run of bytes on a blank screen, with the rows and the cursor it must leave behind.
struct WriteCase {
    const char* name;
    int column, row;  // where the bytes are written from, on a blank screen
    std::string bytes;
    std::vector<std::string> rows;  // as written_rows gives them
    int cursor_column, cursor_row;
};

TEST(ScreenModel, WritesWrapsScrollsAndControlBytes) {
    // The wrap happens as soon as column 80 is filled, not when the next byte comes. So "Z" at
    // 80,25 wraps past the bottom row, the screen scrolls, and "Z" ends on row 24 with the cursor
    // at 1,25. In the line feed case "a" goes on row 24, the first LF only reaches row 25, and the
    // other two scroll "a" up to row 22.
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
        EXPECT_EQ(screen.cursor_column, c.cursor_column);
        EXPECT_EQ(screen.cursor_row, c.cursor_row);
    }
}

TEST(ScreenModel, ScrollingLosesTheTopRow) {
    screen_init(screen, 80, 25);
    number_the_rows();
    // The cursor is on row 25 already, so each of the two line feeds scrolls: "r1" and "r2" are
    // lost and "r3" comes to row 1.
    write_bytes("\r\n\r\n");
    EXPECT_EQ(written_rows(), numbered_rows(3, 25));
    EXPECT_EQ(screen.cursor_row, 25);
}

TEST(ScreenModel, TheTerminalsSizeChangesNothingOfTheScreen) {
    // Rows long enough to wrap on a narrow terminal, and a row written into
    // the bottom-right cell: the same cells, wraps and scrolls on every
    // terminal, and a resize keeps them.
    const std::pair<int, int> sizes[] = {{1, 1}, {80, 2}, {20, 3}, {80, 25}, {300, 100}, {0, 0}};
    // The text from 70,25 is 36 bytes long. Eleven fill columns 70 to 80, the wrap scrolls the
    // screen, and the other 25 go on row 25, which leaves the cursor in column 26. The same scroll
    // drops the "Pulses" row and lifts "Speed" to row 1.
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
        // Only the window may change here. Were the cells cut to 7 by 3, the text outside could
        // not come back when the terminal grows again.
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
    const Case cases[] = {
        {80, 25, 80, 25}, {1, 1, 1, 1},  {0, 1, 2, 2},   {81, 1, 2, 2},
        {1, 0, 2, 2},     {1, 26, 2, 2}, {-1, -1, 2, 2}, {81, 26, 2, 2},
    };
    for (int window_columns : {80, 5}) {  // a narrow terminal moves the cursor no differently
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.column << "," << c.row << " in a window "
                                            << window_columns << " wide");
            screen_init(screen, window_columns, 3);
            // Starts from 2,2, a place none of the cases asks for, so a refused move can be told
            // from one that was pulled to the nearest edge.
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
    // The cell under the cursor is cleared too: from column 3 "def" keeps "de", and from column 80
    // only the "F" goes while the "E" in column 79 stays.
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
    number_the_rows();
    screen_clear(screen);
    EXPECT_EQ(written_rows(), std::vector<std::string>{});
    EXPECT_EQ(screen.cursor_column, 1);
    EXPECT_EQ(screen.cursor_row, 1);
}

TEST(ScreenModel, ContentsChangeWithACellOrTheCursorNotWithWritesThatPutThemBack) {
    struct Case {
        // The text in before leaves the cursor behind it, at 4,1 after "abc". A case that expects
        // no change must therefore bring the cursor back there as well as the cells.
        const char* name;
        const char* before;          // written from 1,1 on a blank screen; noted
        std::function<void()> then;  // compared with what was noted
        bool changed;
    };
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
        // The answer is dropped, since last still holds the contents of the case before. The call
        // is made to note the present ones, with which the next call compares.
        screen_contents_changed(screen, last);
        c.then();
        EXPECT_EQ(screen_contents_changed(screen, last), c.changed);
        EXPECT_FALSE(screen_contents_changed(screen, last));  // noted now
    }
}

// The window is the terminal's size, and the shown part is the smaller of window and screen, taken
// separately for columns and rows: 81 by 24 shows 80 by 24. If either number is 0, both are
// replaced, so 132 by 0 becomes 80 by 25 and not 132 by 25.
TEST(ScreenModel, TheWindowIsTheTerminalsSizeAndShowsWhatOfTheScreenFits) {
    struct Case {
        int columns, rows;  // the terminal's
        int window_columns, window_rows, shown_columns, shown_rows;
    };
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
        // Another size and a true shown_known are set first, so that the checks below see what the
        // resize itself stores and not what the earlier screen_init left.
        screen_init(screen, 7, 7);
        screen.shown_known = true;
        screen_resize_window(screen, c.columns, c.rows);
        EXPECT_EQ(screen.window_columns, c.window_columns);
        EXPECT_EQ(screen.window_rows, c.window_rows);
        EXPECT_EQ(screen.shown_columns, c.shown_columns);
        EXPECT_EQ(screen.shown_rows, c.shown_rows);
        EXPECT_FALSE(screen.shown_known);
    }
}

// ---- The diff: the terminal's bytes, by name ---------------------------------

const std::string CLEAR = "\x1b[2J";
// Sent after CLEAR, because erasing the display does not move the terminal's cursor.
const std::string HOME = "\x1b[H";
// Erases from the cursor on and leaves the cursor where it is.
const std::string ERASE_TO_ROW_END = "\x1b[K";
std::string cursor_to(int column, int row) {
    // The sequence names the row first, the other way round from the parameters: cursor_to(6, 1)
    // is ESC [ 1 ; 6 H, six bytes long.
    return "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

// ---- Cells back from the terminal ------------------------------------------------

// The code page 866 byte of a glyph the terminal shows; 0x00 shows as a blank
// and is left out, as are CR, LF, BEL and BS, which never become cells.
uint8_t cell_byte(uint32_t code_point) {
    static uint32_t glyphs[256];
    // A zero at index 1 marks the table as not filled yet, so the 256 conversions are not repeated
    // for each cell that is looked up.
    if (glyphs[1] == 0) {
        for (int byte = 0; byte < 256; ++byte) glyphs[byte] = cp866_to_unicode(uint8_t(byte));
    }
    for (int byte = 1; byte < 256; ++byte) {
        if (glyphs[byte] == code_point) return uint8_t(byte);
    }
    return 0;
}

const Charset charset = utf8_charset();
char out[SCREEN_FLUSH_CAPACITY];

// Brings the recorded state of the terminal up to date as well as returning the bytes, so a second
// call with no write between them must give an empty string.
std::string flush() {
    size_t length = screen_flush(screen, charset, out);
    EXPECT_LE(length, SCREEN_FLUSH_CAPACITY);
    return std::string(out, length);
}

// Moves the terminal's cursor only and sends no cells, so changed cells must be flushed before it.
std::string sync_cursor() {
    size_t length = screen_sync_cursor(screen, out);
    return std::string(out, length);
}

// ---- Exact bytes of small updates -----------------------------------------------

struct UpdateCase {
    const char* name;
    int window_columns, window_rows;  // the terminal's size
    int first_column, first_row;      // the first text is written from here and flushed
    const char* first;
    int column, row;  // then the second from here
    const char* second;
    std::string expected;  // the second flush
};

// Each case flushes twice. The first flush clears the terminal and paints the first text, and its
// bytes are dropped. The second is compared exactly, and it starts with the terminal's cursor
// where the first one left it, which is why some cases need no move.
TEST(ScreenDiff, SendsOnlyWhatChangedAndTheShortestWayThere) {
    // The expected bytes follow from lengths. A move within row 1 takes six bytes up to column 9
    // and seven from column 10. A gap of five ASCII cells is rewritten for five bytes, while one
    // of six moves, so a tie goes to the move. Three Cyrillic letters take six bytes against seven
    // for the move to column 12 and are rewritten; four take eight and are skipped. Erasing to the
    // row's end takes three bytes, so three blanks are written out and four are erased.
    const UpdateCase cases[] = {
        {"same text again", 20, 3, 1, 1, "abc def", 1, 1, "abc def", ""},
        {"one cell", 20, 3, 1, 1, "abc def", 6, 1, "X", cursor_to(6, 1) + "X"},
        {"adjacent cells need one move", 20, 3, 1, 1, "abc def", 2, 1, "XY",
         cursor_to(2, 1) + "XY"},
        {"a short gap is rewritten", 20, 3, 1, 1, "abcdefgh", 2, 1, "XcdY",
         cursor_to(2, 1) + "XcdY"},
        {"a five-cell gap is still shorter", 20, 3, 1, 1, "abcdefghij", 2, 1, "X12345Y",
         cursor_to(2, 1) + "X12345Y"},
        {"a six-cell gap costs a second move", 20, 3, 1, 1, "abcdefghijk", 2, 1, "XcdefghY",
         cursor_to(2, 1) + "X" + cursor_to(9, 1) + "Y"},
        {"Cyrillic gap of three rewritten", 20, 3, 1, 1,
         "abcdefgh\x80\x81\x82"
         "ijk",
         8, 1, "X\x80\x81\x82Y", cursor_to(8, 1) + "X\xd0\x90\xd0\x91\xd0\x92Y"},
        {"Cyrillic gap of four moved over", 20, 3, 1, 1,
         "abcdefgh\x80\x81\x82\x83"
         "ijk",
         8, 1, "X\x80\x81\x82\x83Y", cursor_to(8, 1) + "X" + cursor_to(13, 1) + "Y"},
        {"tail shorter by two is blanked", 20, 3, 1, 1, "abcd", 3, 1, "  ", cursor_to(3, 1) + "  "},
        {"tail shorter by three is blanked", 20, 3, 1, 1, "abcde", 3, 1, "   ",
         cursor_to(3, 1) + "   "},
        {"tail shorter by four is erased", 20, 3, 1, 1, "abcdef", 3, 1, "    ",
         cursor_to(3, 1) + ERASE_TO_ROW_END},
        {"new text then the tail erased", 20, 3, 1, 1, "1000.1", 1, 1, "9     ",
         cursor_to(1, 1) + "9" + ERASE_TO_ROW_END},
        {"the terminal's last column leaves the cursor unknown", 80, 25, 1, 1, "", 79, 1, "abcd",
         cursor_to(79, 1) + "ab" + cursor_to(1, 2) + "cd"},
        {"rows apart; blanks rewritten to reach a cell", 20, 3, 1, 1, "", 3, 1, "a\r\n\nb",
         "  a" + cursor_to(1, 3) + "b"},  // the first flush ended at 1,1
        {"end of line then the next row", 20, 3, 1, 1, "", 1, 2, "ab\r\ncd",
         cursor_to(1, 2) + "ab" + cursor_to(1, 3) + "cd"},
        // The window: the screen's top-left part, whatever lies outside stays unsent.
        {"cells right of the window are not sent", 20, 3, 1, 1, "", 15, 1,
         "abcdefghijklmnopqrstuvwxyz", cursor_to(15, 1) + "abcdef"},
        {"rows below the window are not sent", 20, 3, 1, 1, "", 1, 3, "abc\r\ndef\r\nghi",
         cursor_to(1, 3) + "abc"},
        // Scrolling: only a terminal whose bottom row is the screen's scrolls with it.
        {"a scroll moves the terminal too", 80, 25, 1, 24, "1\r\n2", 2, 25, "\r\n3",
         cursor_to(1, 25) + "\n" + "3"},
        {"the bottom-right cell scrolls once", 80, 25, 1, 24, "1\r\n2", 80, 25, "Z",
         cursor_to(1, 25) + "\n" + cursor_to(80, 24) + "Z"},
        {"two scrolls, two line feeds", 80, 25, 1, 24, "1\r\n2", 1, 25, "\n\n4",
         cursor_to(1, 25) + "\n\n" + "4"},
        {"a narrower terminal scrolls as well", 20, 25, 1, 24, "1\r\n2", 2, 25, "\r\n3",
         cursor_to(1, 25) + "\n" + "3"},
        {"a shorter terminal sees its rows change", 20, 3, 1, 1, "r1\r\nr2\r\nr3\r\nr4", 1, 25,
         "\n", cursor_to(2, 1) + "2" + cursor_to(2, 2) + "3" + cursor_to(2, 3) + "4"},
        {"a taller terminal is never scrolled", 10, 26, 1, 25, "abc", 4, 25, "\r\nd",
         cursor_to(1, 24) + "abc" + cursor_to(1, 25) + "d  "},
    };
    for (const UpdateCase& c : cases) {
        SCOPED_TRACE(c.name);
        screen_init(screen, c.window_columns, c.window_rows);
        screen_go_to(screen, c.first_column, c.first_row);
        write_bytes(c.first);
        flush();
        screen_go_to(screen, c.column, c.row);
        write_bytes(c.second);
        EXPECT_EQ(flush(), c.expected);
        // Nothing may be left over, not even for cells that changed outside the window, or they
        // would be considered for sending again and again.
        EXPECT_EQ(flush(), "");
    }
}

// While the terminal's contents are unknown no cell can be skipped as already shown. The flush
// then starts with a clear and paints only what is not blank, so the empty second row costs no
// bytes.
TEST(ScreenDiff, UnknownTerminalIsClearedAndRepainted) {
    screen_init(screen, 10, 3);
    EXPECT_EQ(flush(), CLEAR + HOME);
    write_bytes("ab   c\r\n\r\nd");
    EXPECT_EQ(flush(), "ab   c" + cursor_to(1, 3) + "d");
    screen_forget_terminal(screen);
    EXPECT_EQ(flush(), CLEAR + HOME + "ab   c" + cursor_to(1, 3) + "d");
    // With three columns the window holds "ab" and a blank. The blank is not sent, since the clear
    // has already made it.
    screen_resize_window(screen, 3, 3);
    EXPECT_EQ(flush(), CLEAR + HOME + "ab" + cursor_to(1, 3) + "d");
    // What a narrower terminal did not show is still there when it grows.
    screen_resize_window(screen, 10, 3);
    EXPECT_EQ(flush(), CLEAR + HOME + "ab   c" + cursor_to(1, 3) + "d");
}

TEST(ScreenDiff, ClearedModelClearsTheTerminal) {
    screen_init(screen, 10, 3);
    write_bytes("abc\r\ndef\r\nghi");
    flush();
    screen_clear(screen);
    // Three rows of text vanish with one clear and a home, seven bytes together, instead of an
    // erase for each row.
    EXPECT_EQ(flush(), CLEAR + HOME);
    EXPECT_EQ(flush(), "");
}

TEST(ScreenDiff, CursorSyncMovesOnlyWhenNeeded) {
    screen_init(screen, 20, 3);
    write_bytes("abc");
    flush();
    EXPECT_EQ(sync_cursor(), "");  // the text left the terminal's cursor at 4,1
    screen_go_to(screen, 7, 2);
    EXPECT_EQ(sync_cursor(), cursor_to(7, 2));
    EXPECT_EQ(sync_cursor(), "");
    // The sync must leave the record of shown cells alone, or this flush would send something.
    EXPECT_EQ(flush(), "");
    write_bytes("x");
    EXPECT_EQ(flush(), "x");  // the synced cursor is where the cell goes
    // The window is now as wide as the text. After a glyph in its last column the terminal's
    // cursor cannot be relied on, so the sync has to send a full move.
    screen_init(screen, 3, 3);
    write_bytes("abc");  // the terminal may be waiting to wrap after "c"
    flush();
    screen_go_to(screen, 1, 2);
    EXPECT_EQ(sync_cursor(), cursor_to(1, 2));
}

struct CursorCase {
    int window_columns, window_rows;
    int column, row;       // the screen's cursor
    std::string expected;  // after "abc" on rows 1 and 2, flushed, the terminal's cursor at 4,2
};

// Column and row are limited separately: 25,3 in a 19 by 4 window becomes 19,3, where only the
// column is out of reach. The last case sends nothing because the text has left the terminal's
// cursor at 4,2 already.
TEST(ScreenDiff, CursorOutsideTheWindowGoesToTheNearestCellOfIt) {
    const CursorCase cases[] = {
        {80, 25, 1, 3, cursor_to(1, 3)},
        {80, 2, 1, 3, cursor_to(1, 2)},
        {1, 1, 1, 3, cursor_to(1, 1)},
        {19, 4, 25, 3, cursor_to(19, 3)},
        {2, 1, 25, 25, cursor_to(2, 1)},
        {300, 100, 80, 25, cursor_to(80, 25)},
        {80, 3, 4, 2, ""},
    };
    for (const CursorCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "cursor at " << c.column << "," << c.row << " in "
                                        << c.window_columns << "x" << c.window_rows);
        screen_init(screen, c.window_columns, c.window_rows);
        write_bytes("abc\r\nabc");
        flush();
        screen_go_to(screen, c.column, c.row);
        EXPECT_EQ(sync_cursor(), c.expected);
        EXPECT_EQ(sync_cursor(), "");
    }
}

// With the cursor in sight, leaving acts like a sync. Otherwise it goes to column 1 of the
// cursor's row, or of the last row shown if that is higher up, and sends a line feed, so that the
// prompt does not overwrite the text.
TEST(ScreenDiff, LeavingPutsThePromptAtTheCursorOrOnAFreshLineBelowTheWindow) {
    const CursorCase cases[] = {
        {80, 25, 1, 3, cursor_to(1, 3)},
        {80, 25, 4, 2, ""},  // the terminal's cursor is there already
        {20, 3, 1, 3, cursor_to(1, 3)},
        {80, 2, 1, 2, cursor_to(1, 2)},
        // Out of sight: a line feed on the window's bottom row scrolls the
        // terminal, and the prompt starts below the rows shown.
        {80, 2, 1, 3, cursor_to(1, 2) + "\n"},
        {80, 1, 1, 3, cursor_to(1, 1) + "\n"},
        {1, 1, 1, 3, cursor_to(1, 1) + "\n"},
        {80, 2, 1, 25, cursor_to(1, 2) + "\n"},
        // Right of the window: a line feed from column 1 of the cursor's row.
        {19, 4, 25, 2, cursor_to(1, 2) + "\n"},
        {19, 2, 25, 2, cursor_to(1, 2) + "\n"},
    };
    for (const CursorCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "cursor at " << c.column << "," << c.row << " in "
                                        << c.window_columns << "x" << c.window_rows);
        screen_init(screen, c.window_columns, c.window_rows);
        write_bytes("abc\r\nabc");
        flush();
        screen_go_to(screen, c.column, c.row);
        const size_t length = screen_leave(screen, out);
        EXPECT_EQ(std::string(out, length), c.expected);
        EXPECT_FALSE(screen.shown_known);  // whatever comes next repaints
    }
}

TEST(ScreenDiff, StatusRowsWithOneNewDigitSendOneMoveAndTheDigit) {
    // "Импульсов: 123" and "Скорость: 1.0" in code page 866, rewritten as the status does.
    auto show = [](const char* count) {
        screen_go_to(screen, 1, 1);
        write_bytes("\x88\xac\xaf\xe3\xab\xec\xe1\xae\xa2: ");
        write_bytes(count);
        // Blanks what a longer number left behind. Where the cells are blank already nothing
        // changes, so the call adds no bytes to the flush.
        screen_clear_to_row_end(screen);
        write_bytes("\r\n");
        write_bytes("\x91\xaa\xae\xe0\xae\xe1\xe2\xec: 1.0");
        screen_clear_to_row_end(screen);
        write_bytes("\r\n");
    };
    screen_init(screen, 80, 25);
    screen_clear(screen);
    show("123");
    flush();
    show("123");
    EXPECT_EQ(flush(), "");
    show("124");
    // Nine letters, a colon and a blank fill columns 1 to 11, so the digits of "124" stand in
    // columns 12 to 14 and only the last one differs.
    EXPECT_EQ(flush(), cursor_to(14, 1) + "4");
    show("1240");
    EXPECT_EQ(flush(), "0");  // the terminal's cursor already follows the 4
}

// ---- libvterm as the terminal ---------------------------------------------------------

struct Terminal {
    // Made by open_terminal and released by the test with vterm_free. The screen below belongs to
    // it and is not freed separately.
    VTerm* vt;
    VTermScreen* vterm_screen;
    int rows_scrolled_off;
};

// libvterm calls this for a row pushed off the top of the terminal. The user pointer is the
// Terminal that open_terminal registered.
int count_scrolled_row(int, const VTermScreenCell*, void* user) {
    ++static_cast<Terminal*>(user)->rows_scrolled_off;
    return 1;
}

// The seventh entry is the one for rows that go to the scrollback. The order is fixed by
// libvterm's struct, so the function must keep this place.
const VTermScreenCallbacks TERMINAL_CALLBACKS = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, count_scrolled_row, nullptr};

// libvterm keeps the address of t for its callbacks, so t must stay where it is until the terminal
// is freed. UTF-8 is switched on because the charset sends glyphs as UTF-8. The count is zeroed
// last, after the reset.
void open_terminal(Terminal& t, int columns, int rows) {
    t.vt = vterm_new(rows, columns);
    vterm_set_utf8(t.vt, 1);
    t.vterm_screen = vterm_obtain_screen(t.vt);
    vterm_screen_set_callbacks(t.vterm_screen, &TERMINAL_CALLBACKS, &t);
    vterm_screen_reset(t.vterm_screen, 1);
    t.rows_scrolled_off = 0;
}

void feed(Terminal& t, const char* bytes, size_t length) {
    vterm_input_write(t.vt, bytes, length);
    vterm_screen_flush_damage(t.vterm_screen);
}

uint8_t terminal_cell(const Terminal& t, int column, int row) {
    VTermScreenCell cell;
    vterm_screen_get_cell(t.vterm_screen, VTermPos{row - 1, column - 1}, &cell);
    // libvterm marks a cell that was never written, or was erased, with a zero character. On the
    // screen that is a blank.
    if (cell.chars[0] == 0) return ' ';
    uint8_t byte = cell_byte(cell.chars[0]);
    // A glyph outside the table reads as '~', so that it shows up as a difference wherever the
    // screen holds something else.
    return byte == 0 ? uint8_t('~') : byte;
}

// The rows that differ from what the terminal should show (the screen's
// top-left part that fits it, blank elsewhere), as UTF-8 text framed by '|',
// for the failure message.
std::string compare_screens(const Terminal& t) {
    int rows, columns;
    // The size comes from the terminal and not from the screen, so on a larger terminal the cells
    // beyond 80 by 25 are checked too and must be blank.
    vterm_get_size(t.vt, &rows, &columns);
    std::string differences;
    for (int row = 1; row <= rows; ++row) {
        std::string model, shown;
        for (int column = 1; column <= columns; ++column) {
            const bool on_screen = column <= SCREEN_COLUMNS && row <= SCREEN_ROWS;
            const uint8_t want = on_screen ? screen.cells[row - 1][column - 1] : ' ';
            const uint8_t have = terminal_cell(t, column, row);
            // Both sides are turned into the text they are shown as before they are compared, so
            // two bytes that look the same on the terminal count as equal.
            model.append(charset.out[want], charset.out_length[want]);
            shown.append(charset.out[have], charset.out_length[have]);
        }
        if (model != shown) {
            differences += "row " + std::to_string(row) + "\n  model    |" + model +
                           "|\n  terminal |" + shown + "|\n";
        }
    }
    return differences;
}

// Counts from 0, so the callers add 1 before they compare with the screen's cursor.
VTermPos terminal_cursor(const Terminal& t) {
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(t.vt), &cursor);
    return cursor;
}

// Seeded anew for each run of the random test, so the seed and step in a failure message are
// enough to repeat it with the same standard library.
std::mt19937 random_engine;
int random_between(int least, int most) {
    return std::uniform_int_distribution<int>(least, most)(random_engine);
}

uint8_t random_glyph() {
    // One draw in five is a blank, so that the text has gaps to cross and tails to erase.
    switch (random_between(0, 4)) {
        case 0:
            return ' ';
        case 1:
            return uint8_t(random_between(0x21, 0x7F));
        case 2:
            return uint8_t(random_between(0x80, 0xAF));
        case 3:
            return uint8_t(random_between(0xB0, 0xFF));  // box drawing and the rest
        default: {
            uint8_t control = uint8_t(random_between(1, 31));  // shown as the PC's glyphs
            // Bytes 7, 8, 10 and 13 would act as BEL, BS, LF and CR in screen_write and not become
            // cells, so a '*' takes their place.
            return control == 7 || control == 8 || control == 10 || control == 13 ? '*' : control;
        }
    }
}

// The terminal's size: the PC's, as wide but of other heights, as high (so
// that it scrolls with the screen), smaller and larger.
void random_size(int& columns, int& rows) {
    // Draws 4 and 5 both fall to the default, which makes a third of the terminals small ones,
    // where much of the screen lies out of sight.
    switch (random_between(0, 5)) {
        case 0:
            columns = 80, rows = 25;
            break;
        case 1:
            columns = 80, rows = random_between(1, 30);
            break;
        case 2:
            columns = random_between(1, 100), rows = 25;
            break;
        case 3:
            columns = random_between(81, 130), rows = random_between(26, 40);
            break;
        default:
            columns = random_between(1, 30), rows = random_between(1, 10);
            break;
    }
}

// One random output statement's worth of screen operations; resizes and
// scribbles over the terminal the way a resumed or resized terminal would.
void random_statement(Terminal& t) {
    switch (random_between(0, 13)) {
        case 0:
        case 1:
        case 2: {
            // Up to 162 glyphs, two full rows and two more, so one statement can wrap more than
            // once and, near the bottom, scroll more than once.
            int length = random_between(0, 2 * SCREEN_COLUMNS + 2);
            for (int i = 0; i < length; ++i) screen_write(screen, random_glyph());
            break;
        }
        case 3:
            // The ranges reach one step past each edge, 0 to 81 and 0 to 26, so that refused moves
            // occur as well.
            screen_go_to(screen, random_between(0, SCREEN_COLUMNS + 1),
                         random_between(0, SCREEN_ROWS + 1));
            break;
        case 4:
            write_bytes("\r\n");
            break;
        case 5:
            if (random_between(0, 3) == 0) screen_clear(screen);
            break;
        case 6:
            screen_clear_to_row_end(screen);
            break;
        case 7:  // the bottom-right cell
            screen_go_to(screen, SCREEN_COLUMNS, SCREEN_ROWS);
            screen_write(screen, random_glyph());
            break;
        case 8:  // the last column of some row, of the screen or of the terminal
            // One glyph fills the last column and a second goes beyond it. On a window narrower
            // than the screen that second glyph is out of sight, while on the full width it starts
            // the next row.
            screen_go_to(screen, random_between(0, 1) ? SCREEN_COLUMNS : screen.shown_columns,
                         random_between(1, SCREEN_ROWS));
            for (int i = random_between(1, 2); i > 0; --i) screen_write(screen, random_glyph());
            break;
        case 9: {
            const uint8_t controls[] = {13, 10, 8, 7};
            screen_write(screen, controls[random_between(0, 3)]);
            break;
        }
        case 10:  // the status rows: the same text with a number that sometimes moves on
            screen_go_to(screen, 1, 1);
            write_bytes("\x88\xac\xaf: ");
            // The range crosses from two digits to three. Going from 100 to 99 leaves a digit
            // over, which the clear after it has to remove.
            write_bytes(std::to_string(random_between(98, 102)));
            screen_clear_to_row_end(screen);
            write_bytes("\r\n\x91\xaa: 1.0");
            screen_clear_to_row_end(screen);
            write_bytes("\r\n");
            break;
        case 11:
            if (random_between(0, 5) == 0) {
                int columns, rows;
                random_size(columns, rows);
                // The emulator and the screen must be given the same size, in opposite argument
                // orders. The resize also makes the terminal count as unknown, so the next flush
                // repaints whatever the emulator made of its old rows.
                vterm_set_size(t.vt, rows, columns);
                screen_resize_window(screen, columns, rows);
            }
            break;
        case 12:
            if (random_between(0, 3) == 0) {
                std::string scribble = cursor_to(random_between(1, screen.window_columns),
                                                 random_between(1, screen.window_rows)) +
                                       "#%\xd0\x96";
                feed(t, scribble.data(), scribble.size());
                // Needed because the scribble went past the screen's record. Without it the flush
                // would take the overwritten cells for correct and leave them.
                screen_forget_terminal(screen);
            }
            break;
        default:  // the bottom row then line feeds past it
            screen_go_to(screen, random_between(1, SCREEN_COLUMNS), SCREEN_ROWS);
            for (int i = random_between(1, 3); i > 0; --i) write_bytes("\r\n");
            screen_write(screen, random_glyph());
            break;
    }
}

// For each seed, random statements change the screen, a flush is fed to the emulator, and the two
// are compared. The terminal is carried on from step to step, so a wrong record of its cells or
// cursor can still show up in a later step.
TEST(ScreenDiff, DrivesATerminalOfAnySizeToItsWindowOfTheScreen) {
    for (unsigned seed = 1; seed <= 300; ++seed) {
        random_engine.seed(seed);
        int columns, rows;
        random_size(columns, rows);
        screen_init(screen, columns, rows);
        Terminal t;
        open_terminal(t, columns, rows);
        for (int step = 0; step < 150; ++step) {
            // Up to three statements go between two flushes, so that scrolls, clears and resizes
            // meet in a single difference.
            for (int count = random_between(1, 3); count > 0; --count) random_statement(t);
            const int model_scrolled = screen.scrolled_rows;
            // Resizing the emulator or scribbling in its last row can scroll it too. Setting the
            // count to zero here leaves only the rows that this flush scrolls off.
            t.rows_scrolled_off = 0;
            size_t length = screen_flush(screen, charset, out);
            feed(t, out, length);
            std::string differences = compare_screens(t);
            ASSERT_TRUE(differences.empty()) << "seed " << seed << " step " << step << "\n"
                                             << differences;
            // Only a terminal whose bottom row is the screen's may scroll.
            ASSERT_LE(t.rows_scrolled_off, screen.window_rows == SCREEN_ROWS ? model_scrolled : 0)
                << "seed " << seed << " step " << step;
            // The emulator already matches, so bytes sent now would mean that the record of what
            // it shows does not.
            ASSERT_EQ(screen_flush(screen, charset, out), 0u)
                << "seed " << seed << " step " << step;
            // Two draws in six sync the cursor and one leaves. The other three do neither, so the
            // next flush has to start from wherever this one left the terminal's cursor.
            const int choice = random_between(0, 5);
            if (choice <= 1) {  // the cursor at the screen's, or at the nearest cell
                length = screen_sync_cursor(screen, out);
                feed(t, out, length);
                const VTermPos cursor = terminal_cursor(t);
                ASSERT_EQ(cursor.col + 1, std::min(screen.cursor_column, screen.shown_columns))
                    << "seed " << seed << " step " << step;
                ASSERT_EQ(cursor.row + 1, std::min(screen.cursor_row, screen.shown_rows))
                    << "seed " << seed << " step " << step;
            } else if (choice == 2) {  // leaving, and coming back to repaint
                const bool in_sight = screen.cursor_column <= screen.shown_columns &&
                                      screen.cursor_row <= screen.shown_rows;
                // The row below the one that gets the line feed. In an 80 by 2 window with the
                // cursor on row 3 this is 3, and the check below limits it to 2, because a line
                // feed on the bottom row scrolls and the cursor stays there.
                const int fresh_row = std::min(screen.cursor_row, screen.shown_rows) + 1;
                length = screen_leave(screen, out);
                feed(t, out, length);
                const VTermPos cursor = terminal_cursor(t);
                ASSERT_EQ(cursor.col + 1, in_sight ? screen.cursor_column : 1)
                    << "seed " << seed << " step " << step;
                ASSERT_EQ(cursor.row + 1,
                          in_sight ? screen.cursor_row : std::min(fresh_row, screen.window_rows))
                    << "seed " << seed << " step " << step;
            }
        }
        vterm_free(t.vt);
    }
}

TEST(ScreenDiff, FullScreenPaintsTheBottomRightCellWithoutScrolling) {
    screen_init(screen, 80, 25);
    for (int row = 0; row < SCREEN_ROWS; ++row) {  // written straight in: no scroll
        for (int column = 0; column < SCREEN_COLUMNS; ++column) {
            // Gives bytes 0x80 to 0xAF, none of them a blank, so the flush has to paint all 2000
            // cells, the bottom-right one included.
            screen.cells[row][column] = uint8_t(0x80 + (row * 7 + column) % 48);
        }
    }
    Terminal t;
    open_terminal(t, 80, 25);
    size_t length = screen_flush(screen, charset, out);
    feed(t, out, length);
    EXPECT_EQ(compare_screens(t), "");
    // A terminal wraps only when another glyph follows the one in its last column, so painting the
    // bottom-right cell must be the last thing written there.
    EXPECT_EQ(t.rows_scrolled_off, 0);
    screen_go_to(screen, 2, 2);
    write_bytes("X");
    length = screen_flush(screen, charset, out);
    // The move comes first because the paint ended in the last column, where the terminal's cursor
    // is not known.
    EXPECT_EQ(std::string(out, length), cursor_to(2, 2) + "X");
    feed(t, out, length);
    EXPECT_EQ(compare_screens(t), "");
    EXPECT_EQ(t.rows_scrolled_off, 0);
    vterm_free(t.vt);
}

TEST(ScreenDiff, WorstCaseFitsTheOutputCapacity) {
    // Every cell changes to a three-byte glyph in a pattern that defeats every
    // shortcut, on terminals as large as the screen and larger.
    Charset wide = charset;
    // Starts above the blank, whose output stays as it was. The 'a' and 'b' used below now both
    // take three bytes.
    for (int byte = 0x21; byte < 256; ++byte) {
        std::memcpy(wide.out[byte], "\xe2\x94\x80", 3);
        wide.out_length[byte] = 3;
    }
    static char roomy[2 * SCREEN_FLUSH_CAPACITY];  // an overrun shows as a length, not a crash
    // The second size is far larger than the screen. The part shown is still 80 by 25, and that
    // terminal must not be scrolled, so changed rows have to be sent as cells.
    for (auto [columns, rows] : {std::pair{80, 25}, std::pair{65535, 65535}}) {
        SCOPED_TRACE(std::to_string(columns) + "x" + std::to_string(rows));
        screen_init(screen, columns, rows);
        for (int row = 0; row < SCREEN_ROWS; ++row) {
            for (int column = 0; column < SCREEN_COLUMNS; ++column) {
                // With no blank in the grid there is nothing to skip after the clear and no tail
                // to erase: 2000 cells of three bytes make 6000 before the first move is counted.
                screen.cells[row][column] = uint8_t((row + column) % 2 ? 'a' : 'b');
            }
        }
        size_t length = screen_flush(screen, wide, roomy);
        // The cursor's bytes go right behind those of the flush, so the capacity has to hold both
        // together and not just the cells.
        length += screen_sync_cursor(screen, roomy + length);
        EXPECT_LE(length, SCREEN_FLUSH_CAPACITY);
        for (int row = 0; row < SCREEN_ROWS; ++row) {
            for (int column = 0; column < SCREEN_COLUMNS; column += 2) {
                // Flips 40 cells in each row, with one unchanged cell between neighbours. Such a
                // gap takes three bytes to rewrite, less than a move, so the unchanged cells are
                // sent along with the others.
                screen.cells[row][column] = uint8_t(screen.cells[row][column] == 'a' ? 'b' : 'a');
            }
        }
        length = screen_flush(screen, wide, roomy);
        length += screen_leave(screen, roomy + length);
        EXPECT_LE(length, SCREEN_FLUSH_CAPACITY);
        // screen_leave has made the terminal unknown, so the next flush is a full repaint again,
        // this time with two scrolls waiting that the bottom row's line feeds caused.
        screen_go_to(screen, 1, SCREEN_ROWS);
        write_bytes("\n\n");
        length = screen_flush(screen, wide, roomy);
        length += screen_sync_cursor(screen, roomy + length);
        EXPECT_LE(length, SCREEN_FLUSH_CAPACITY);
    }
}

}  // namespace

// The shadow screen and its diff. Everything the diff sends to the terminal:
//   CUP   ESC [ row ; column H   cursor to row, column (from 1)
//   ED    ESC [ 2 J              blank the whole terminal (cursor stays)
//   HOME  ESC [ H                cursor to row 1, column 1 (after ED)
//   EL    ESC [ K                blank from the cursor to the end of its row (cursor stays)
//   LF    10                     on the terminal's bottom row: scroll it up one row;
//                                after a CUP to column 1 when leaving: a fresh line
//   glyph bytes                  charset.out[] of a cell, one column each
// Nothing else: no colours, no scroll regions, no cursor hiding, no other modes.
// The terminal's own wrap is never used: after a glyph in its last column the
// terminal may be waiting to wrap, so its cursor counts as unknown until a CUP.
// Nothing is ever written outside the window's part of the screen, and ED
// blanks the rest of a larger terminal whenever the window is repainted.
#include "platform/core/screen_buffer.hpp"

#include <bit>
#include <cstring>

static constexpr uint8_t BLANK = ' ';
static constexpr uint8_t CARRIAGE_RETURN = 13;
static constexpr uint8_t LINE_FEED = 10;
static constexpr uint8_t BELL = 7;
static constexpr uint8_t BACKSPACE = 8;
static constexpr uint32_t ALL_ROWS = (UINT32_C(1) << SCREEN_ROWS) - 1;
static_assert(SCREEN_ROWS <= 32);

static uint32_t row_bit(int row) { return UINT32_C(1) << (row - 1); }

// ---- The screen -------------------------------------------------------------

void screen_init(ScreenBuffer& s, int window_columns, int window_rows) {
    std::memset(s.cells, BLANK, sizeof s.cells);
    s.rows_written = ALL_ROWS;
    std::memset(s.shown, BLANK, sizeof s.shown);
    s.cursor_column = 1;
    s.cursor_row = 1;
    screen_resize_window(s, window_columns, window_rows);
}

// A terminal that reports no size is taken as the PC's 80x25.
void screen_resize_window(ScreenBuffer& s, int window_columns, int window_rows) {
    if (window_columns <= 0 || window_rows <= 0) {
        window_columns = SCREEN_COLUMNS;
        window_rows = SCREEN_ROWS;
    }
    s.window_columns = window_columns;
    s.window_rows = window_rows;
    s.shown_columns = window_columns < SCREEN_COLUMNS ? window_columns : SCREEN_COLUMNS;
    s.shown_rows = window_rows < SCREEN_ROWS ? window_rows : SCREEN_ROWS;
    screen_forget_terminal(s);
}

void screen_forget_terminal(ScreenBuffer& s) {
    s.shown_known = false;
    s.scrolled_rows = 0;
    s.terminal_cursor_known = false;
    s.terminal_column = 0;
    s.terminal_row = 0;
}

void screen_clear(ScreenBuffer& s) {
    std::memset(s.cells, BLANK, sizeof s.cells);
    s.rows_written = ALL_ROWS;
    s.cursor_column = 1;
    s.cursor_row = 1;
}

void screen_go_to(ScreenBuffer& s, int column, int row) {
    if (column < 1 || column > SCREEN_COLUMNS || row < 1 || row > SCREEN_ROWS) return;
    s.cursor_column = column;
    s.cursor_row = row;
}

// Down one row; below the bottom row the whole screen moves up and the top row is lost.
static void line_down(ScreenBuffer& s) {
    if (s.cursor_row < SCREEN_ROWS) {
        ++s.cursor_row;
        return;
    }
    std::memmove(s.cells[0], s.cells[1], (SCREEN_ROWS - 1) * SCREEN_COLUMNS);
    std::memset(s.cells[SCREEN_ROWS - 1], BLANK, SCREEN_COLUMNS);
    s.rows_written = ALL_ROWS;
    if (s.scrolled_rows < SCREEN_ROWS) ++s.scrolled_rows;
}

void screen_write(ScreenBuffer& s, uint8_t byte) {
    switch (byte) {
        case CARRIAGE_RETURN:
            s.cursor_column = 1;
            return;
        case LINE_FEED:
            line_down(s);
            return;
        case BELL:
            return;
        case BACKSPACE:
            if (s.cursor_column > 1) --s.cursor_column;
            return;
        default:
            break;
    }
    s.cells[s.cursor_row - 1][s.cursor_column - 1] = byte;
    s.rows_written |= row_bit(s.cursor_row);
    if (++s.cursor_column > SCREEN_COLUMNS) {
        s.cursor_column = 1;
        line_down(s);
    }
}

// The status is rewritten on every pass of the main loop: a run of bytes
// above the control bytes that ends before the row's last column goes in at
// once, and only the rest (a byte below 14, the last column with its wrap)
// byte by byte.
void screen_write_text(ScreenBuffer& s, const char* bytes, size_t length) {
    static_assert(CARRIAGE_RETURN < 14 && LINE_FEED < 14 && BELL < 14 && BACKSPACE < 14);
    size_t i = 0;
    while (i < length) {
        uint8_t* cell = &s.cells[s.cursor_row - 1][s.cursor_column - 1];
        const size_t room = size_t(SCREEN_COLUMNS - s.cursor_column);
        const size_t limit = length - i < room ? length - i : room;
        size_t run = 0;
        for (uint64_t eight; run + 8 <= limit; run += 8) {
            std::memcpy(&eight, bytes + i + run, 8);
            // Whether a byte of the eight is below 14 (the classic test for a byte below n).
            const uint64_t below_14 = (eight - UINT64_C(0x0e0e0e0e0e0e0e0e)) & ~eight;
            if (below_14 & UINT64_C(0x8080808080808080)) break;
        }
        while (run < limit && uint8_t(bytes[i + run]) >= 14) ++run;
        std::memcpy(cell, bytes + i, run);
        s.rows_written |= row_bit(s.cursor_row);
        s.cursor_column += int(run);
        i += run;
        if (i < length) screen_write(s, uint8_t(bytes[i++]));
    }
}

void screen_clear_to_row_end(ScreenBuffer& s) {
    std::memset(s.cells[s.cursor_row - 1] + s.cursor_column - 1, BLANK,
                size_t(SCREEN_COLUMNS - s.cursor_column + 1));
    s.rows_written |= row_bit(s.cursor_row);
}

// Eight cells at a time, in a loop that the compiler turns into a few
// vector instructions: no call for each row.
static bool same_row(const uint8_t* a, const uint8_t* b) {
    static_assert(SCREEN_COLUMNS % 8 == 0);
    uint64_t differ = 0;
    for (int column = 0; column < SCREEN_COLUMNS; column += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + column, 8);
        std::memcpy(&y, b + column, 8);
        differ |= x ^ y;
    }
    return differ == 0;
}

// Asked on every pass of the main loop, which writes the status's two rows:
// only the rows written are compared, and only a row that differs is copied.
bool screen_contents_changed(ScreenBuffer& s, ScreenContents& last) {
    bool changed = s.cursor_column != last.cursor_column || s.cursor_row != last.cursor_row;
    last.cursor_column = s.cursor_column;
    last.cursor_row = s.cursor_row;
    for (uint32_t rows = s.rows_written; rows != 0; rows &= rows - 1) {
        const int row = std::countr_zero(rows);
        if (same_row(s.cells[row], last.cells[row])) continue;
        std::memcpy(last.cells[row], s.cells[row], SCREEN_COLUMNS);
        changed = true;
    }
    s.rows_written = 0;
    return changed;
}

// ---- The diff ----------------------------------------------------------------

static constexpr char CLEAR_AND_HOME[] = "\x1b[2J\x1b[H";
static constexpr char ERASE_TO_ROW_END[] = "\x1b[K";
static constexpr int ERASE_TO_ROW_END_LENGTH = 3;

static int digit_count(int n) {
    int count = 1;
    while (n >= 10) n /= 10, ++count;
    return count;
}

static int cursor_position_length(int column, int row) {
    return 4 + digit_count(row) + digit_count(column);
}

static char* put_number(char* p, int n) {
    char digits[12];
    int count = 0;
    do digits[count++] = char('0' + n % 10), n /= 10;
    while (n > 0);
    while (count > 0) *p++ = digits[--count];
    return p;
}

static char* put_cursor_position(ScreenBuffer& s, char* p, int column, int row) {
    *p++ = '\x1b';
    *p++ = '[';
    p = put_number(p, row);
    *p++ = ';';
    p = put_number(p, column);
    *p++ = 'H';
    s.terminal_column = column;
    s.terminal_row = row;
    s.terminal_cursor_known = true;
    return p;
}

// The screen's cell at the terminal's cursor; after the terminal's last
// column it may be waiting to wrap, and the next byte out must be a CUP.
static char* put_cell(ScreenBuffer& s, const Charset& charset, char* p, int column, int row) {
    const uint8_t byte = s.cells[row - 1][column - 1];
    std::memcpy(p, charset.out[byte], charset.out_length[byte]);
    p += charset.out_length[byte];
    if (column == s.window_columns) {
        s.terminal_cursor_known = false;
    } else {
        s.terminal_column = column + 1;
    }
    return p;
}

// Gets the terminal's cursor to the cell: nothing when it is there, else a
// CUP, or on the same row a rewrite of the cells in between when that is
// shorter (rewriting a cell with the model's value is never wrong).
static char* move_to(ScreenBuffer& s, const Charset& charset, char* p, int column, int row) {
    if (s.terminal_cursor_known && s.terminal_row == row) {
        if (s.terminal_column == column) return p;
        if (s.terminal_column < column) {
            const uint8_t* cells = s.cells[row - 1];
            int rewrite_length = 0;
            for (int between = s.terminal_column; between < column; ++between) {
                rewrite_length += charset.out_length[cells[between - 1]];
            }
            if (rewrite_length < cursor_position_length(column, row)) {
                while (s.terminal_column < column) {
                    p = put_cell(s, charset, p, s.terminal_column, row);
                }
                return p;
            }
        }
    }
    return put_cursor_position(s, p, column, row);
}

// The row's cells inside the window; EL, when it is used, also blanks the
// terminal's cells right of the screen, which are blank already.
static char* update_row(ScreenBuffer& s, const Charset& charset, char* p, int row) {
    const uint8_t* want = s.cells[row - 1];
    uint8_t* have = s.shown[row - 1];
    const int columns = s.shown_columns;
    int last_glyph = columns;  // the cells after it are blank in the window
    while (last_glyph > 0 && want[last_glyph - 1] == BLANK) --last_glyph;
    for (int column = 1; column <= last_glyph; ++column) {
        if (want[column - 1] == have[column - 1]) continue;
        p = move_to(s, charset, p, column, row);
        p = put_cell(s, charset, p, column, row);
    }
    int first_stale = last_glyph + 1;
    while (first_stale <= columns && have[first_stale - 1] == BLANK) ++first_stale;
    if (first_stale <= columns) {
        int last_stale = columns;
        while (have[last_stale - 1] == BLANK) --last_stale;
        if ((last_stale - first_stale + 1) * charset.out_length[BLANK] <= ERASE_TO_ROW_END_LENGTH) {
            for (int column = first_stale; column <= last_stale; ++column) {
                if (have[column - 1] == BLANK) continue;
                p = move_to(s, charset, p, column, row);
                p = put_cell(s, charset, p, column, row);
            }
        } else {
            // EL also blanks cells that are blank already, so any start in the blank tail will do.
            const bool in_tail = s.terminal_cursor_known && s.terminal_row == row &&
                                 s.terminal_column > last_glyph && s.terminal_column <= first_stale;
            if (!in_tail) p = move_to(s, charset, p, first_stale, row);
            std::memcpy(p, ERASE_TO_ROW_END, ERASE_TO_ROW_END_LENGTH);
            p += ERASE_TO_ROW_END_LENGTH;
        }
    }
    std::memcpy(have, want, size_t(columns));
    return p;
}

static bool rows_equal(const ScreenBuffer& s, int row) {
    return std::memcmp(s.cells[row - 1], s.shown[row - 1], size_t(s.shown_columns)) == 0;
}

static bool window_blank(const ScreenBuffer& s) {
    for (int row = 0; row < s.shown_rows; ++row) {
        for (int column = 0; column < s.shown_columns; ++column) {
            if (s.cells[row][column] != BLANK) return false;
        }
    }
    return true;
}

static char* clear_terminal(ScreenBuffer& s, char* p) {
    std::memcpy(p, CLEAR_AND_HOME, sizeof CLEAR_AND_HOME - 1);
    p += sizeof CLEAR_AND_HOME - 1;
    std::memset(s.shown, BLANK, sizeof s.shown);
    s.terminal_column = 1;
    s.terminal_row = 1;
    s.terminal_cursor_known = true;
    return p;
}

// When the screen's bottom row is the terminal's, LF there scrolls the
// terminal as the screen scrolled, and the lost rows go to the terminal's
// scrollback as they would on any terminal. On a shorter terminal the
// screen's scroll only changes cells; on a taller one LF would not scroll.
static char* scroll_terminal(ScreenBuffer& s, char* p, int count) {
    if (!(s.terminal_cursor_known && s.terminal_row == SCREEN_ROWS && s.terminal_column == 1)) {
        p = put_cursor_position(s, p, 1, SCREEN_ROWS);
    }
    std::memset(p, LINE_FEED, size_t(count));
    p += count;
    for (int row = 0; row < SCREEN_ROWS; ++row) {
        if (row + count < SCREEN_ROWS) {
            std::memcpy(s.shown[row], s.shown[row + count], SCREEN_COLUMNS);
        } else {
            std::memset(s.shown[row], BLANK, SCREEN_COLUMNS);
        }
    }
    return p;
}

size_t screen_flush(ScreenBuffer& s, const Charset& charset, char* out) {
    char* p = out;
    const int scrolled = s.scrolled_rows;
    s.scrolled_rows = 0;
    if (!s.shown_known) {
        p = clear_terminal(s, p);
        s.shown_known = true;
    } else {
        int row = 1;
        while (row <= s.shown_rows && rows_equal(s, row)) ++row;
        if (row > s.shown_rows) return 0;
        if (window_blank(s)) {
            p = clear_terminal(s, p);
        } else if (scrolled > 0 && s.window_rows == SCREEN_ROWS) {
            p = scroll_terminal(s, p, scrolled);
        }
    }
    for (int row = 1; row <= s.shown_rows; ++row) {
        if (!rows_equal(s, row)) p = update_row(s, charset, p, row);
    }
    return size_t(p - out);
}

static char* place_cursor(ScreenBuffer& s, char* p, int column, int row) {
    if (s.terminal_cursor_known && s.terminal_column == column && s.terminal_row == row) return p;
    return put_cursor_position(s, p, column, row);
}

static bool cursor_in_window(const ScreenBuffer& s) {
    return s.cursor_column <= s.shown_columns && s.cursor_row <= s.shown_rows;
}

size_t screen_sync_cursor(ScreenBuffer& s, char* out) {
    const int column = s.cursor_column < s.shown_columns ? s.cursor_column : s.shown_columns;
    const int row = s.cursor_row < s.shown_rows ? s.cursor_row : s.shown_rows;
    return size_t(place_cursor(s, out, column, row) - out);
}

// Where the cursor is out of sight, the prompt at the nearest cell would
// overwrite what the window shows; a line feed from column 1 of the row
// makes a fresh line below it, scrolling the terminal at its bottom row.
size_t screen_leave(ScreenBuffer& s, char* out) {
    char* p = out;
    if (cursor_in_window(s)) {
        p = place_cursor(s, p, s.cursor_column, s.cursor_row);
    } else {
        const int row = s.cursor_row < s.shown_rows ? s.cursor_row : s.shown_rows;
        p = place_cursor(s, p, 1, row);
        *p++ = char(LINE_FEED);
    }
    screen_forget_terminal(s);
    return size_t(p - out);
}

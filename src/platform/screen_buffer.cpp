/*
 * Keeps a model of a text screen as a grid of byte cells with a cursor. Bytes written go through
 * control handling, cell storage, wrapping and scrolling, all of which share the cursor and the
 * size. The cursor counts from 1 and the cells from 0, and each operation after screen_init relies
 * on the cursor lying inside the current size. The changed flag is raised when a visible cell or
 * the size differs, not when only the cursor moves.
 */
#include "platform/screen_buffer.hpp"

#include <cstring>

static constexpr uint8_t BLANK = ' ';
static constexpr uint8_t CARRIAGE_RETURN = 13;
static constexpr uint8_t LINE_FEED = 10;
static constexpr uint8_t BELL = 7;
static constexpr uint8_t BACKSPACE = 8;

static int clamp_size(int value, int fallback, int most) {
    if (value <= 0) return fallback;
    return value < most ? value : most;
}

// ---- The model -------------------------------------------------------------

void screen_init(ScreenBuffer& s, int columns, int rows) {
    if (columns <= 0 || rows <= 0) columns = 80, rows = 25;
    s.columns = clamp_size(columns, 80, SCREEN_MAX_COLUMNS);
    s.rows = clamp_size(rows, 25, SCREEN_MAX_ROWS);
    std::memset(s.cells, BLANK, sizeof s.cells);
    std::memset(s.shown, BLANK, sizeof s.shown);
    s.cursor_column = 1;
    s.cursor_row = 1;
    s.changed = false;
    screen_forget_terminal(s);
}

void screen_resize(ScreenBuffer& s, int columns, int rows) {
    if (columns <= 0 || rows <= 0) columns = 80, rows = 25;
    columns = clamp_size(columns, 80, SCREEN_MAX_COLUMNS);
    rows = clamp_size(rows, 25, SCREEN_MAX_ROWS);
    // Cells beyond the old size may hold what an earlier, larger size left.
    for (int row = 0; row < SCREEN_MAX_ROWS; ++row) {
        // Rows present in both sizes keep the narrower width, the others nothing: from 80x25 to
        // 100x20, row index 5 keeps 80 cells and row index 22 keeps 0.
        int keep = row < s.rows && row < rows ? (s.columns < columns ? s.columns : columns) : 0;
        std::memset(s.cells[row] + keep, BLANK, SCREEN_MAX_COLUMNS - keep);
    }
    if (columns != s.columns || rows != s.rows) s.changed = true;
    s.columns = columns;
    s.rows = rows;
    if (s.cursor_column > columns) s.cursor_column = columns;
    if (s.cursor_row > rows) s.cursor_row = rows;
    screen_forget_terminal(s);
}

// Also forgets the pending scroll count, which means something only relative to known terminal
// contents.
void screen_forget_terminal(ScreenBuffer& s) {
    s.shown_known = false;
    s.scrolled_rows = 0;
    s.terminal_cursor_known = false;
    s.terminal_column = 0;
    s.terminal_row = 0;
}

void screen_clear(ScreenBuffer& s) {
    for (int row = 0; row < s.rows; ++row) {
        for (int column = 0; column < s.columns; ++column) {
            if (s.cells[row][column] != BLANK) {
                s.cells[row][column] = BLANK;
                s.changed = true;
            }
        }
    }
    s.cursor_column = 1;
    s.cursor_row = 1;
}

// A position outside the screen is ignored whole, not clamped, so the cursor stays where it was.
void screen_go_to(ScreenBuffer& s, int column, int row) {
    if (column < 1 || column > s.columns || row < 1 || row > s.rows) return;
    s.cursor_column = column;
    s.cursor_row = row;
}

// Down one row; below the bottom row the whole model moves up and the top row is lost.
static void line_down(ScreenBuffer& s) {
    if (s.cursor_row < s.rows) {
        ++s.cursor_row;
        return;
    }
    const size_t width = size_t(s.columns);
    // Going from the top down, each row is read before it is overwritten.
    for (int row = 0; row + 1 < s.rows; ++row) {
        if (std::memcmp(s.cells[row], s.cells[row + 1], width) != 0) {
            std::memcpy(s.cells[row], s.cells[row + 1], width);
            s.changed = true;
        }
    }
    uint8_t* bottom = s.cells[s.rows - 1];
    for (size_t column = 0; column < width; ++column) {
        if (bottom[column] != BLANK) {
            bottom[column] = BLANK;
            s.changed = true;
        }
    }
    // Counted even when the cells came out identical, and capped at the height, since by then
    // every old row has left.
    if (s.scrolled_rows < s.rows) ++s.scrolled_rows;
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
    uint8_t& cell = s.cells[s.cursor_row - 1][s.cursor_column - 1];
    if (cell != byte) {
        cell = byte;
        s.changed = true;
    }
    // The wrap comes at once: on an 80x25 screen, a byte put at column 80 of row 25 scrolls and
    // leaves the cursor at column 1 of row 25.
    if (++s.cursor_column > s.columns) {
        s.cursor_column = 1;
        line_down(s);
    }
}

// Includes the cell under the cursor; the cursor itself stays.
void screen_clear_to_row_end(ScreenBuffer& s) {
    uint8_t* row = s.cells[s.cursor_row - 1];
    for (int column = s.cursor_column - 1; column < s.columns; ++column) {
        if (row[column] != BLANK) {
            row[column] = BLANK;
            s.changed = true;
        }
    }
}

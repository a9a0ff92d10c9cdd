// The shadow screen: cells of code page 866 bytes with the PC console's
// cursor, wrap and scroll, and the diff that brings a terminal up to date.
// Pure logic over plain data; the terminal layer writes what flush returns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/core/charset.hpp"
#include "platform/core/platform_core.hpp"

constexpr int SCREEN_MAX_COLUMNS = 400;  // larger terminals use this much of themselves
constexpr int SCREEN_MAX_ROWS = 200;

struct ScreenBuffer {
    int columns, rows;                                   // the model's size
    int cursor_column, cursor_row;                       // from 1
    uint8_t cells[SCREEN_MAX_ROWS][SCREEN_MAX_COLUMNS];  // what the program has written
    uint8_t shown[SCREEN_MAX_ROWS][SCREEN_MAX_COLUMNS];  // what the terminal is known to show
    bool shown_known;   // false: the next flush repaints everything
    int scrolled_rows;  // rows the model scrolled since the last flush, at most `rows`
    bool changed;       // some cell changed value; cleared by whoever watches it
    int terminal_column, terminal_row;  // the terminal's cursor, when known
    bool terminal_cursor_known;
    bool bottom_row_scrolls;  // the model's bottom row is the terminal's, so LF there scrolls it
};

// ---- The model (columns and rows from 1) -----------------------------------
/// Blank model of the given size (0 or less in either means 80x25, larger
/// than the maximum is cut to it), cursor at 1,1, terminal contents unknown.
void screen_init(ScreenBuffer& s, int columns, int rows);
/// New size (as for screen_init): keeps the cells that still fit, blanks the
/// new ones, clamps the cursor, forgets the terminal; `changed` if the size differs.
void screen_resize(ScreenBuffer& s, int columns, int rows);
/// The terminal's contents are unknown (resume, resize): the next flush repaints.
void screen_forget_terminal(ScreenBuffer& s);

/// Blanks every cell; cursor to column 1, row 1.
void screen_clear(ScreenBuffer& s);
/// Moves the cursor; a position outside the model leaves it where it is.
void screen_go_to(ScreenBuffer& s, int column, int row);
/// One byte at the cursor, which moves right, after the last column to column
/// 1 of the next row; below the bottom row the model scrolls up one row.
/// CR: column 1. LF: next row, same column. BEL: nothing. BS: one column left
/// unless at column 1. Every other byte is a glyph.
void screen_write(ScreenBuffer& s, uint8_t byte);
/// Blanks from the cursor to the end of its row; the cursor stays.
void screen_clear_to_row_end(ScreenBuffer& s);

// ---- The diff ----------------------------------------------------------------

constexpr size_t SCREEN_FLUSH_CAPACITY = 8 + SCREEN_MAX_ROWS * (16 + SCREEN_MAX_COLUMNS * 3);

/// Terminal bytes that make the terminal show the cells, and the model up to
/// date with them; nothing when nothing changed. The terminal's cursor is
/// left wherever the bytes leave it. Returns the number of bytes in out.
size_t screen_flush(ScreenBuffer& s, const Charset& charset, char* out);
/// Bytes that move the terminal's cursor to the model's cursor (nothing when
/// it is there already).
size_t screen_sync_cursor(ScreenBuffer& s, char* out);

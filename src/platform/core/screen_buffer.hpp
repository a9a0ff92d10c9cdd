// The shadow screen: the PC's text screen of 80 columns by 25 rows, in cells
// of code page 866 bytes, with the PC console's cursor, wrap and scroll; and
// the diff that brings a terminal up to date. The screen keeps its size
// whatever the terminal's: the terminal is a window onto its top-left part,
// and a terminal larger than the screen shows all of it, the rest blank.
// Pure logic over plain data; the terminal layer writes what flush returns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/core/charset.hpp"
#include "platform/core/platform_core.hpp"

constexpr int SCREEN_COLUMNS = 80;
constexpr int SCREEN_ROWS = 25;

struct ScreenBuffer {
    uint8_t cells[SCREEN_ROWS][SCREEN_COLUMNS];  // what the program has written, by the calls below
    int cursor_column, cursor_row;               // from 1
    uint32_t rows_written;  // a bit a row, row 1 the lowest: written since screen_contents_changed
    // ---- The terminal: a window onto the screen's top-left part
    int window_columns, window_rows;             // the terminal's size
    int shown_columns, shown_rows;               // the part of the screen inside it
    uint8_t shown[SCREEN_ROWS][SCREEN_COLUMNS];  // what the terminal is known to show of it
    bool shown_known;                            // false: the next flush repaints everything
    int scrolled_rows;  // rows the screen scrolled since the last flush, at most SCREEN_ROWS
    int terminal_column, terminal_row;  // the terminal's cursor, when known
    bool terminal_cursor_known;
};

// ---- The screen (columns and rows from 1) ------------------------------------
/// Blank screen, cursor at 1,1, seen through a terminal of the given size (0
/// in either means 80x25) whose contents are unknown.
void screen_init(ScreenBuffer& s, int window_columns, int window_rows);
/// The terminal's new size (as for screen_init): the screen stays as it is,
/// the terminal's contents are unknown.
void screen_resize_window(ScreenBuffer& s, int window_columns, int window_rows);
/// The terminal's contents are unknown (resume, resize): the next flush repaints.
void screen_forget_terminal(ScreenBuffer& s);

/// Blanks every cell; cursor to column 1, row 1.
void screen_clear(ScreenBuffer& s);
/// Moves the cursor; a position outside the screen leaves it where it is.
void screen_go_to(ScreenBuffer& s, int column, int row);
/// One byte at the cursor, which moves right, after the last column to column
/// 1 of the next row; below the bottom row the screen scrolls up one row.
/// CR: column 1. LF: next row, same column. BEL: nothing. BS: one column left
/// unless at column 1. Every other byte is a glyph.
void screen_write(ScreenBuffer& s, uint8_t byte);
/// screen_write for each of `length` bytes.
void screen_write_text(ScreenBuffer& s, const char* bytes, size_t length);
/// Blanks from the cursor to the end of its row; the cursor stays.
void screen_clear_to_row_end(ScreenBuffer& s);

/// What the program could see of the screen at some moment: every cell and the cursor.
struct ScreenContents {
    uint8_t cells[SCREEN_ROWS][SCREEN_COLUMNS];
    int cursor_column, cursor_row;
};
/// True when the screen's cells or cursor differ from `last`, which takes
/// them from now on. Writes that put back what was there change nothing.
/// `last` is the one record kept of the screen: only the rows written since
/// the last call are compared (all of them after screen_init).
bool screen_contents_changed(ScreenBuffer& s, ScreenContents& last);

// ---- The diff ----------------------------------------------------------------

/// The most that screen_flush, and then screen_sync_cursor or screen_leave, return.
constexpr size_t SCREEN_FLUSH_CAPACITY = 32 + SCREEN_ROWS * (16 + SCREEN_COLUMNS * 3);

/// Terminal bytes that make the terminal's window show the screen's cells
/// and the rest of the terminal blank; nothing when nothing changed. The
/// terminal's cursor is left wherever the bytes leave it. Returns the number
/// of bytes in out.
size_t screen_flush(ScreenBuffer& s, const Charset& charset, char* out);
/// Bytes that move the terminal's cursor to the screen's cursor, or to the
/// nearest cell of the window when the window does not hold it (nothing when
/// it is there already).
size_t screen_sync_cursor(ScreenBuffer& s, char* out);
/// Bytes that put the terminal's cursor where the shell's prompt is to start
/// when the program stops or ends: at the screen's cursor when the window
/// holds it, else at column 1 of a fresh line below the window's last row at
/// or above the cursor's (the terminal scrolls when that is its bottom row).
/// The terminal's contents count as unknown afterwards.
size_t screen_leave(ScreenBuffer& s, char* out);

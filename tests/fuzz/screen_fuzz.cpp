// The screen model and its diff. The input is a terminal size and then a
// program of model operations (writes of any bytes, moves, clears, resizes,
// a terminal scribbled over and forgotten, flushes). After every flush the
// bytes go into libvterm, an independent terminal, and:
// - the terminal shows what the model holds, cell for cell;
// - the terminal scrolled no more rows off its top than the model scrolled;
// - the bytes are only those the diff may send (CUP, ED, HOME, EL, LF, glyphs);
// - a second flush sends nothing;
// - after a cursor sync the terminal's cursor is the model's.
#include <vterm.h>

#include <algorithm>
#include <string>

#include "fuzz_check.hpp"
#include "platform/core/screen_buffer.hpp"

namespace {

// ---- The screen model, as this target uses it ------------------------------
// Everything that knows the model's interface is here.

ScreenBuffer screen;  // too large for the stack

void model_open(int columns, int rows) { screen_init(screen, columns, rows); }
void model_resize(int columns, int rows) { screen_resize_window(screen, columns, rows); }
/// The code page 866 byte the terminal must show at column, row (from 1):
/// the screen's cell inside its 80x25, a blank beyond.
uint8_t model_shows(int column, int row) {
    if (column > SCREEN_COLUMNS || row > SCREEN_ROWS) return ' ';
    return screen.cells[row - 1][column - 1];
}
int model_cursor_column() { return screen.cursor_column; }
int model_cursor_row() { return screen.cursor_row; }
int model_scrolled_rows() { return screen.scrolled_rows; }

// ---- The terminal --------------------------------------------------------------

struct Terminal {
    VTerm* vt;
    VTermScreen* vterm_screen;
    int columns, rows;
    int rows_scrolled_off;
};

int count_scrolled_row(int, const VTermScreenCell*, void* user) {
    ++static_cast<Terminal*>(user)->rows_scrolled_off;
    return 1;
}

const VTermScreenCallbacks TERMINAL_CALLBACKS = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, count_scrolled_row, nullptr};

void open_terminal(Terminal& t, int columns, int rows) {
    t.vt = vterm_new(rows, columns);
    vterm_set_utf8(t.vt, 1);
    t.vterm_screen = vterm_obtain_screen(t.vt);
    vterm_screen_set_callbacks(t.vterm_screen, &TERMINAL_CALLBACKS, &t);
    vterm_screen_reset(t.vterm_screen, 1);
    t.columns = columns;
    t.rows = rows;
    t.rows_scrolled_off = 0;
}

void feed(Terminal& t, const char* bytes, size_t length) {
    vterm_input_write(t.vt, bytes, length);
    vterm_screen_flush_damage(t.vterm_screen);
}

// ---- The checks ------------------------------------------------------------------

const Charset charset = utf8_charset();
char* out;  // exactly SCREEN_FLUSH_CAPACITY bytes, so that AddressSanitizer sees an overrun

/// The diff sends CUP (ESC [ row ; column H), ED (ESC [ 2 J), HOME (ESC [ H),
/// EL (ESC [ K), LF and glyphs, which are never control bytes.
void expect_only_known_bytes(const char* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const unsigned char byte = static_cast<unsigned char>(bytes[i]);
        if (byte == '\n' || byte >= 0x20) continue;
        FUZZ_CHECK(byte == 0x1B && i + 1 < length && bytes[i + 1] == '[', "control byte %d at %zu of %zu",
                   byte, i, length);
        size_t end = i + 2;
        while (end < length && ((bytes[end] >= '0' && bytes[end] <= '9') || bytes[end] == ';')) ++end;
        FUZZ_CHECK(end < length, "a sequence cut off at the end of the bytes");
        const std::string sequence(bytes + i, end + 1 - i);
        const char final_byte = bytes[end];
        const bool known = final_byte == 'H' || sequence == "\x1b[2J" || sequence == "\x1b[K";
        FUZZ_CHECK(known, "ESC %s sent", sequence.c_str() + 1);
        i = end;
    }
}

void expect_terminal_shows_model(const Terminal& t) {
    for (int row = 1; row <= t.rows; ++row) {
        for (int column = 1; column <= t.columns; ++column) {
            VTermScreenCell cell;
            vterm_screen_get_cell(t.vterm_screen, VTermPos{row - 1, column - 1}, &cell);
            const uint32_t shown = cell.chars[0] == 0 ? ' ' : cell.chars[0];
            const uint8_t want = model_shows(column, row);
            FUZZ_CHECK(shown == cp866_to_unicode(want) && cell.width == 1,
                       "column %d, row %d of %dx%d: the terminal shows U+%04X (width %d), the model holds "
                       "byte %d (U+%04X)",
                       column, row, t.columns, t.rows, shown, cell.width, want, cp866_to_unicode(want));
        }
    }
}

void flush_and_check(Terminal& t, bool sync_cursor) {
    const int model_scrolled = model_scrolled_rows();
    t.rows_scrolled_off = 0;
    const size_t length = screen_flush(screen, charset, out);
    FUZZ_CHECK(length <= SCREEN_FLUSH_CAPACITY, "%zu bytes", length);
    expect_only_known_bytes(out, length);
    feed(t, out, length);
    expect_terminal_shows_model(t);
    FUZZ_CHECK(t.rows_scrolled_off <= model_scrolled, "the terminal scrolled %d rows off, the model %d",
               t.rows_scrolled_off, model_scrolled);
    const size_t again = screen_flush(screen, charset, out);
    FUZZ_CHECK(again == 0, "a second flush sent %zu bytes: \"%.*s\"", again, int(again), out);
    if (!sync_cursor) return;
    const size_t moved = screen_sync_cursor(screen, out);
    expect_only_known_bytes(out, moved);
    feed(t, out, moved);
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(t.vt), &cursor);
    // The model's cursor, or the nearest cell of the window when it lies outside.
    const int want_column = std::min(model_cursor_column(), t.columns);
    const int want_row = std::min(model_cursor_row(), t.rows);
    FUZZ_CHECK(cursor.col + 1 == want_column && cursor.row + 1 == want_row,
               "the terminal's cursor at %d,%d, the model's at %d,%d in a %dx%d window (%zu bytes sent)",
               cursor.col + 1, cursor.row + 1, model_cursor_column(), model_cursor_row(), t.columns, t.rows,
               moved);
}

// ---- The program of operations ------------------------------------------------

struct Program {
    const uint8_t* bytes;
    size_t size, at;
    bool more() const { return at < size; }
    uint8_t next() { return at < size ? bytes[at++] : 0; }
};

// Half the sizes are small, where wrap, scroll and erase meet often; the
// other half are any size up to the largest.
int size_from(uint8_t byte, int small, int largest) {
    return byte < 128 ? 1 + byte % small : 1 + (byte - 128) % largest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (out == nullptr) out = new char[SCREEN_FLUSH_CAPACITY];
    Program program{data, size, 0};
    const int columns = size_from(program.next(), 24, 100);
    const int rows = size_from(program.next(), 8, 30);
    model_open(columns, rows);
    Terminal t;
    open_terminal(t, columns, rows);

    // Each operation is one byte: its low five bits say what, its top three
    // give a small parameter; a few read more bytes.
    uint8_t letter = 0;  // texts differ from one write to the next
    while (program.more()) {
        const uint8_t operation = program.next();
        const int parameter = operation >> 5;
        switch (operation & 31) {
            case 0:
            case 1:
            case 2: {  // any bytes, CR, LF, BEL and BS among them
                for (int count = program.next() % 32; count > 0; --count) screen_write(screen, program.next());
                break;
            }
            case 3:
            case 4:
            case 5:
            case 6: {  // a text of 1 to 10 letters, Latin (one byte each on the terminal) or Cyrillic (two)
                const bool cyrillic = parameter & 1;
                for (int count = 1 + (parameter >> 1) * 3; count > 0; --count, ++letter)
                    screen_write(screen, cyrillic ? uint8_t(0x80 + letter % 32) : uint8_t('a' + letter % 26));
                break;
            }
            case 7:
                screen_go_to(screen, model_cursor_column() - 1 - parameter, model_cursor_row());
                break;
            case 8:
                screen_go_to(screen, model_cursor_column() + 1 + parameter, model_cursor_row());
                break;
            case 9: {
                const int column = program.next() % (SCREEN_COLUMNS + 2);
                const int row = program.next() % (SCREEN_ROWS + 2);
                screen_go_to(screen, column, row);
                break;
            }
            case 10:  // the start of a row, as the status rows are written
                screen_go_to(screen, 1, 1 + parameter);
                break;
            case 11:
                if (parameter == 0) screen_clear(screen);
                break;
            case 12:
            case 13:
                screen_clear_to_row_end(screen);
                break;
            case 14:  // the bottom-right cell of the screen, where a write scrolls
                screen_go_to(screen, SCREEN_COLUMNS, SCREEN_ROWS);
                screen_write(screen, program.next());
                break;
            case 15:
                screen_write(screen, '\r');
                screen_write(screen, '\n');
                break;
            case 16: {  // the terminal resized: it keeps what it showed, the window forgets it
                const int new_columns = size_from(program.next(), 24, 100);
                const int new_rows = size_from(program.next(), 8, 30);
                vterm_set_size(t.vt, new_rows, new_columns);
                t.columns = new_columns;
                t.rows = new_rows;
                model_resize(new_columns, new_rows);
                break;
            }
            case 17: {  // the terminal scribbled over (a resume): the model forgets it
                const std::string scribble = "\x1b[" + std::to_string(1 + program.next() % t.rows) + ";" +
                                             std::to_string(1 + program.next() % t.columns) + "H#%\xd0\x96\n";
                feed(t, scribble.data(), scribble.size());
                screen_forget_terminal(screen);
                break;
            }
            default:  // the end of an output statement, and now and then a wait for a key
                flush_and_check(t, parameter & 1);
                break;
        }
    }
    flush_and_check(t, true);
    vterm_free(t.vt);
    return 0;
}

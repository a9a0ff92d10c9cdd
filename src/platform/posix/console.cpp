// The console over the shadow screen: the program's writes change cells,
// and only the end of a statement (or a wait) sends what changed. The
// screen is the PC's 80x25 whatever the terminal's size; the terminal shows
// the part of it that fits.

#include <cstdint>

#include "platform/platform.hpp"
#include "platform/posix/console.hpp"

static ScreenBuffer screen;   // the program's screen, and what the terminal was sent
static Charset charset;       // code page 866 to the terminal's characters and back

// One statement's bytes, and the cursor's position after them.
static char output[SCREEN_FLUSH_CAPACITY + 32];

void console_start() {
    charset = locale_charset();
    int columns, rows;
    terminal_size(columns, rows);
    screen_init(screen, columns, rows);
}

enum class CursorAfter { WHERE_IT_IS, SYNCED, FOR_THE_PROMPT };

// What changed, then the cursor where `after` says; the length.
static size_t compose(CursorAfter after) {
    size_t length = screen_flush(screen, charset, output);
    if (after == CursorAfter::SYNCED) length += screen_sync_cursor(screen, output + length);
    if (after == CursorAfter::FOR_THE_PROMPT)
        length += screen_leave(screen, output + length);
    return length;
}

// While the terminal has not taken the last write, nothing new goes out:
// the changes wait in the screen model, and the next show sends them all.
static void show(CursorAfter after) {
    if (terminal_gone() || terminal_absent() || !terminal_ready_for_more()) return;
    const size_t length = compose(after);
    if (length > 0) terminal_write(output, length);
}

void console_show(bool sync_cursor) {
    show(sync_cursor ? CursorAfter::SYNCED : CursorAfter::WHERE_IT_IS);
}

// The last output before a stop or an end. On a terminal that does not take
// it in time, what it missed is discarded and the window is sent afresh.
void console_leave() {
    if (terminal_gone() || terminal_absent()) return;
    if (terminal_write_last(output, compose(CursorAfter::FOR_THE_PROMPT))) return;
    screen_forget_terminal(screen);
    terminal_write_last(output, compose(CursorAfter::FOR_THE_PROMPT));
}

void console_repaint() {
    screen_forget_terminal(screen);
    show(CursorAfter::WHERE_IT_IS);
}

const Charset* console_charset() { return &charset; }

bool console_contents_changed(ScreenContents& seen) {
    return screen_contents_changed(screen, seen);
}

void console_resize() {
    int columns, rows;
    terminal_size(columns, rows);
    screen_resize_window(screen, columns, rows);
}

// ---- The console operations of the platform --------------------------------

void clear_screen() { screen_clear(screen); }

void go_to(int column, int row) { screen_go_to(screen, column, row); }

void write_text(std::string_view cp866_text) {
    screen_write_text(screen, cp866_text.data(), cp866_text.size());
}

void write_char(char cp866_byte) { screen_write(screen, uint8_t(cp866_byte)); }

void write_integer(int32_t n) {
    char digits[11];
    int count = 0;
    // Negative digits first, so that -2147483648 needs no wider type.
    int32_t rest = n < 0 ? n : -n;
    do {
        digits[count++] = char('0' - rest % 10);
        rest /= 10;
    } while (rest != 0);
    char text[12];
    int length = 0;
    if (n < 0) text[length++] = '-';
    while (count > 0) text[length++] = digits[--count];
    screen_write_text(screen, text, size_t(length));
}

// The status shows the same speed on every pass, and its exact decimal form
// is the dearest thing a pass does: the last one is kept.
static FixedText fixed;  // the last number write_fixed wrote

void write_fixed(Extended x, int width, int decimals) {
    static Extended last_x;
    static int last_width = -1, last_decimals = -1;
    FixedText& text = fixed;
    if (x.sign_exponent != last_x.sign_exponent || x.significand != last_x.significand ||
        width != last_width || decimals != last_decimals) {
        text = fixed_text(x, width, decimals);
        last_x = x;
        last_width = width;
        last_decimals = decimals;
    }
    write_text(std::string_view(text.chars, size_t(text.length)));
}

std::string_view console_rate_shown() {
    int first = 0;
    while (first < fixed.length && fixed.chars[first] == ' ') ++first;
    return std::string_view(fixed.chars + first, size_t(fixed.length - first));
}

void clear_to_row_end() { screen_clear_to_row_end(screen); }

void end_line() {
    screen_write(screen, 13);
    screen_write(screen, 10);
}

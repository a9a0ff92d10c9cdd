// The keyboard over the key decoder, and the one place where the program
// waits: for a key, a signal, the end of a lone ESC's 100 ms, or the next
// tick edge when a pass of the main loop would change nothing.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/core/ticks.hpp"
#include "platform/platform.hpp"
#include "platform/posix/posix.hpp"

KeyDecoder keyboard_decoder;

// Something happened since the last key_pressed that a pass of the main loop
// can act on (a key read). True at first: no pass has run yet.
static bool activity_since_key_check = true;
// The screen's cells and cursor as the last key_pressed found them.
static ScreenContents screen_at_key_check;

static constexpr int64_t NO_DEADLINE = -1;
static constexpr int64_t NS_PER_SECOND = 1000000000;

void keyboard_start() { decoder_init(keyboard_decoder, &console_charset); }

void keyboard_discard() {
    terminal_discard_input();
    decoder_discard(keyboard_decoder);
}

// Feeds the decoder whatever the terminal has for us, without waiting. One
// read never brings more than the decoder can hold besides what it owes
// already (a pending ESC, ESC ESC or ESC O); the rest waits in the terminal.
static void take_input() {
    const int room = decoder_room(keyboard_decoder);
    const int keys_fd = terminal_keys_fd();  // none in the background
    if (room <= 0 || keys_fd < 0) return;
    pollfd terminal{keys_fd, POLLIN, 0};
    if (poll(&terminal, 1, 0) <= 0) return;
    if (terminal.revents & POLLIN) {
        uint8_t bytes[KEY_FIFO_CAPACITY / 2];  // the most room there can be
        const ssize_t count = read(keys_fd, bytes, size_t(room));
        if (count > 0) {
            const int64_t now = clock_ns();
            for (ssize_t i = 0; i < count; ++i) decoder_feed(keyboard_decoder, bytes[i], now);
            return;
        }
        if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
        end_by_hangup();  // end of file or EIO: nobody is at the terminal any more
    }
    if (terminal.revents & (POLLHUP | POLLERR | POLLNVAL)) end_by_hangup();
}

// Sleeps until the terminal has something, a signal comes, the deadline
// (nanoseconds since start-up) passes, or output that found no room (the
// pulse stream's lines, the terminal's backlog) gets some. The cursor goes where the program left it first:
// someone may be looking.
static void wait_for_input(int64_t deadline_ns) {
    console_show(true);
    deadline_ns = signals_wait_deadline(deadline_ns);  // in the background, the next tick edge
    timespec timeout{};
    timespec* limit = nullptr;
    if (deadline_ns != NO_DEADLINE) {
        const int64_t rest = deadline_ns - clock_ns();
        if (rest <= 0) return;
        timeout.tv_sec = time_t(rest / NS_PER_SECOND);
        timeout.tv_nsec = long(rest % NS_PER_SECOND);
        limit = &timeout;
    }
    pollfd ready[4] = {{terminal_keys_fd(), POLLIN, 0}, {signals_wake_fd(), POLLIN, 0},
                       pulses_poll_entry(), terminal_poll_entry()};
    if (ppoll(ready, 4, limit, nullptr) > 0 && ready[1].revents) signals_drain();
    pulses_after_wait(ready[2].revents);
    terminal_after_wait(ready[3].revents);
}

static bool key_waiting() { return break_noted || decoder_has_key(keyboard_decoder); }

// After an ESC (or the start of any sequence) the next bytes decide what it
// was; wait for them at most until the sequence's 100 ms are up.
static void resolve_pending_sequence() {
    while (decoder_pending(keyboard_decoder) && !key_waiting()) {
        const int64_t deadline = decoder_deadline(keyboard_decoder);
        if (clock_ns() >= deadline) {
            decoder_expire(keyboard_decoder, clock_ns());
            return;
        }
        wait_for_input(deadline);
        signals_act();
        take_input();
    }
}

// A pass that read no key and left every cell and the cursor as they were
// left the program's state as it was (every change of it shows on the
// screen); until the tick count moves on, every further pass would do the same.
static bool main_loop_is_idle(bool screen_changed) {
    return !activity_since_key_check && !screen_changed && !signals_noted() &&
           !decoder_pending(keyboard_decoder) && clock_tick_now() == clock_last_tick_read();
}

static int64_t next_tick_edge() {
    const int32_t tick = clock_last_tick_read();
    if (tick == INT32_MAX) return NO_DEADLINE;  // the count stays there from now on
    return tick_start_ns(int64_t(tick) + 1);
}

bool key_pressed() {
    signals_act();
    const bool screen_changed = screen_contents_changed(console_screen, screen_at_key_check);
    if (!key_waiting()) {
        take_input();
        if (!key_waiting() && main_loop_is_idle(screen_changed)) {
            wait_for_input(next_tick_edge());
            signals_act();
            take_input();
        }
        resolve_pending_sequence();
    }
    activity_since_key_check = false;
    return key_waiting();
}

uint8_t read_key() {
    activity_since_key_check = true;
    uint8_t byte;
    for (;;) {
        signals_act();
        if (decoder_has_key(keyboard_decoder)) {
            byte = decoder_take_key(keyboard_decoder);
            break;
        }
        if (break_noted) {
            byte = 3;  // the code Ctrl-Break leaves in the buffer
            break;
        }
        take_input();
        if (key_waiting()) continue;
        if (decoder_pending(keyboard_decoder)) {
            resolve_pending_sequence();
        } else {
            wait_for_input(NO_DEADLINE);
            take_input();
        }
    }
    if (break_noted) console_break();
    return byte;
}

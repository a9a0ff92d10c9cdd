// The three points where the program meets what the signals noted: the end
// of an output statement, key_pressed and read_key. Here noted signals are
// acted on, a noted Ctrl-Break ends the program, and the main loop is put to
// sleep while none of its passes could change anything.
#include "platform/core/ticks.hpp"
#include "platform/platform.hpp"
#include "platform/posix/posix.hpp"

// Something happened since the last key_pressed that a pass of the main loop
// can act on (a key read). True at first: no pass has run yet.
static bool activity_since_key_check = true;
// The screen's cells and cursor as the last key_pressed found them.
static ScreenContents screen_at_key_check;

// Bytes from the terminal into the decoder; a terminal found gone ends the program.
static void take_input() {
    keyboard_take_input();
    if (terminal_gone()) end_by_hangup();
}

static bool key_waiting() { return signals_break_noted() || keyboard_has_key(); }

// After an ESC (or the start of any sequence) the next bytes decide what it
// was; wait for them at most until the sequence's 100 ms are up.
static void resolve_pending_sequence() {
    while (keyboard_sequence_pending() && !key_waiting()) {
        const int64_t deadline = keyboard_sequence_deadline();
        if (clock_ns() >= deadline) {
            keyboard_expire_sequence();
            return;
        }
        keyboard_wait(deadline);
        job_control_act();
        take_input();
    }
}

// A pass that read no key and left every cell and the cursor as they were
// left the program's state as it was (every change of it shows on the
// screen); until the tick count moves on, every further pass would do the same.
static bool main_loop_is_idle(bool screen_changed) {
    return !activity_since_key_check && !screen_changed && !signals_noted() &&
           !keyboard_sequence_pending() && clock_tick_now() == clock_last_tick_read();
}

static int64_t next_tick_edge() {
    const int32_t tick = clock_last_tick_read();
    if (tick == INT32_MAX) return NO_DEADLINE;  // the count stays there from now on
    return tick_start_ns(int64_t(tick) + 1);
}

bool key_pressed() {
    job_control_act();
    const bool screen_changed = console_contents_changed(screen_at_key_check);
    if (!key_waiting()) {
        take_input();
        if (!key_waiting() && main_loop_is_idle(screen_changed)) {
            keyboard_wait(next_tick_edge());
            job_control_act();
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
        job_control_act();
        if (keyboard_has_key()) {
            byte = keyboard_take_key();
            break;
        }
        if (signals_break_noted()) {
            byte = 3;  // the code Ctrl-Break leaves in the buffer
            break;
        }
        take_input();
        if (key_waiting()) continue;
        if (keyboard_sequence_pending()) {
            resolve_pending_sequence();
        } else {
            keyboard_wait(NO_DEADLINE);
            take_input();
        }
    }
    if (signals_break_noted()) end_by_break();
    return byte;
}

void end_statement() {
    console_show(false);
    if (signals_break_noted()) end_by_break();
    job_control_act();
}

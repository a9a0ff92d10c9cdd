// The three points where the program meets what the signals noted: the end
// of an output statement, key_pressed and read_key. Here noted signals are
// acted on, a noted Ctrl-Break ends the program, and the main loop is put to
// sleep while none of its passes could change anything.
#include "platform/core/ticks.hpp"
#include "platform/platform.hpp"
#include "platform/posix/clock.hpp"
#include "platform/posix/console.hpp"
#include "platform/posix/exits.hpp"
#include "platform/posix/job_control.hpp"
#include "platform/posix/keyboard.hpp"
#include "platform/posix/keys_from_elsewhere.hpp"
#include "platform/posix/outputs.hpp"
#include "platform/posix/run_limits.hpp"
#include "platform/posix/signals.hpp"
#include "platform/posix/terminal.hpp"
#include "platform/posix/wait.hpp"

// Something happened since the last key_pressed that a pass of the main loop
// can act on (a key read). True at first: no pass has run yet.
static bool activity_since_key_check = true;
// The screen's cells and cursor as the last key_pressed found them.
static ScreenContents screen_at_key_check;
// The tick of the last time the screen was sent: a loop that finds no time
// to wait still shows it once a tick.
static int32_t tick_shown = -1;

// Bytes from the terminal into the decoder; a terminal found gone ends the program.
static void take_input() {
    keyboard_take_input();
    if (terminal_gone()) end_or_go_on_without_terminal();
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
        wait_until(deadline);
        job_control_act();
        take_input();
    }
}

// The tick at which a pass of the main loop can next change anything: the
// one the generator named, or else the next one.
static int64_t wake_tick() {
    const int64_t due_tick = outputs_due_tick();
    return due_tick >= 0 ? due_tick : int64_t(clock_last_tick_read()) + 1;
}

// A pass that read no key and left every cell and the cursor as they were
// left the program's state as it was (every change of it shows on the
// screen); until the wake tick, every further pass would do the same.
static bool main_loop_is_idle(bool screen_changed) {
    return !activity_since_key_check && !screen_changed && !signals_noted() &&
           !keyboard_sequence_pending() && clock_tick_now() < wake_tick();
}

static int64_t wake_deadline() {
    const int64_t tick = wake_tick();
    if (tick > INT32_MAX) return NO_DEADLINE;  // the count stops at INT32_MAX: it never comes
    return tick_start_ns(tick);
}

// By the tick the program read last: no call for the clock.
static void show_once_a_tick() {
    const int32_t tick = clock_last_tick_read();
    if (tick == tick_shown) return;
    tick_shown = tick;
    console_show(false);
}

bool key_pressed() {
    // The first pass of the main loop has begun: the help pages of the
    // command line are behind, and --speed's presses wait ahead of every key.
    control_release_presses();
    // The pass before counted the last pulse and showed it, or the run's time is up.
    if (run_limits_reached()) end_by_limit();
    job_control_act();
    const bool screen_changed = console_contents_changed(screen_at_key_check);
    if (!key_waiting()) {
        take_input();
        if (!key_waiting() && main_loop_is_idle(screen_changed)) {
            control_let_read();  // no key of its last read is left: more may come in the wait
            wait_until(wake_deadline());
            tick_shown = clock_tick_now();  // the wait showed the screen
            job_control_act();
            take_input();
        } else {
            show_once_a_tick();
        }
        resolve_pending_sequence();
    }
    activity_since_key_check = false;
    // The wait may have lasted to the run's end: no step of that tick.
    if (run_limits_reached()) end_by_limit();
    if (key_waiting()) return true;
    // A generator step follows: --control may give the next of its keys.
    control_let_read();
    return false;
}

uint8_t read_key() {
    activity_since_key_check = true;
    outputs_forget_due_tick();
    uint8_t byte;
    for (;;) {
        if (run_limits_reached()) end_by_limit();  // the help page waits, not past the run's end
        job_control_act();
        if (keyboard_has_key()) {
            byte = keyboard_take_key();
            break;
        }
        if (signals_break_noted()) {
            byte = 3;  // the code Ctrl-Break leaves in the buffer
            break;
        }
        control_let_read();  // a key is waited for: --control may give one
        take_input();
        if (key_waiting()) continue;
        if (keyboard_sequence_pending()) {
            resolve_pending_sequence();
        } else {
            wait_until(NO_DEADLINE);
            take_input();
        }
    }
    if (signals_break_noted()) end_by_break();
    return byte;
}

// The statement's text goes to the terminal with the rest of the passes'
// changes, just before the program next waits; a break ends the program
// here, its text shown first.
void end_statement() {
    if (signals_break_noted()) end_by_break();
    job_control_act();
}

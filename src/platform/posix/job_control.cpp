// Acting on what the signals noted: an ending signal ends the program, SIGTSTP
// stops it, SIGCONT, SIGTTIN and SIGTTOU have it look whose the terminal is,
// SIGWINCH takes the new size. A job in the background leaves the terminal
// alone and looks once a tick whether it is its own again.
#include "platform/core/ticks.hpp"
#include "platform/posix/job_control.hpp"

#include "platform/posix/console.hpp"
#include "platform/posix/exits.hpp"
#include "platform/posix/signals.hpp"
#include "platform/posix/terminal.hpp"

// In the foreground (again): the shell may have drawn on the screen, changed
// the settings and the size meanwhile (a job that is not in the foreground
// hears of no resize). In the background nothing is done.
static void take_terminal() {
    if (terminal_absent()) return;
    if (terminal_owner() == TerminalOwner::GONE) return end_or_go_on_without_terminal();
    if (!terminal_enter_raw()) {
        if (terminal_owner() == TerminalOwner::GONE) return end_or_go_on_without_terminal();
        end_refusing_raw_mode();
    }
    if (!terminal_held()) return;
    console_resize();
    console_repaint();
}

// Stops as SIGTSTP would have without our handler, with the terminal as the shell expects it.
static void stop() {
    console_leave();
    terminal_restore();
    signals_take_default(SIGTSTP);
    raise(SIGTSTP);
    // Here again after SIGCONT, or at once where the stop was discarded (an
    // orphaned process group): either way the terminal needs our settings back.
    signals_note_again(SIGTSTP);
    signals_take_owner_question();
    take_terminal();
}

// Nothing tells a job in the background that it is in the foreground again
// (a shell's fg of a job that runs sends no SIGCONT), so it looks once a
// tick, at the tick edges that its waits wake for anyway. These ticks are
// counted in 64 bits: the program's count stops at its top after 3.7 years,
// and the looks must not.
static int64_t tick_looked_at = -1;

// True when the terminal is to be taken: it is ours again, or gone.
static bool look_for_terminal() {
    if (terminal_held() || terminal_gone() || terminal_absent()) return false;
    const int64_t tick = ticks_at(clock_ns());
    if (tick == tick_looked_at) return false;
    tick_looked_at = tick;
    return terminal_owner() != TerminalOwner::OTHERS;
}

void job_control_act() {
    // As on nearly every call (each statement of each pass): nothing to do.
    if (!signals_noted() && (terminal_held() || terminal_absent())) return;
    if (terminal_gone()) end_or_go_on_without_terminal();
    bool look_again = look_for_terminal();
    for (;;) {
        if (const int signal = signals_ending()) end_by_signal(signal);
        if (signals_take_stop()) {
            stop();
        } else if (signals_take_owner_question() || look_again) {
            look_again = false;
            take_terminal();
        } else if (signals_take_resize()) {
            console_resize();
            console_show(false);
        } else {
            return;
        }
    }
}

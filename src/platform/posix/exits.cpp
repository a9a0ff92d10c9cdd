// Every way the program ends: Esc and terminate, a run-time error, the break,
// an ending signal, a hang-up, a fault, a terminal that refuses raw mode.
// Each sends the screen's last output, gives the terminal back, gives the
// pulse stream its last write and its exit line, --control and the sound
// their exit lines, in that order, then ends.
#include <unistd.h>

#include <cstdlib>

#include "platform/platform.hpp"
#include "platform/posix/posix.hpp"

// A fault of our own: the program cannot go on, and all that is left is to
// give the terminal back and let the default action end it. The same signal
// sent by another process (kill -SEGV) is an ending signal like the others.
extern "C" void end_on_fault(int signal, siginfo_t* info, void*) {
    if (info != nullptr && info->si_code <= 0 && info->si_pid != getpid()) {
        signals_note_ending(signal);
        return;
    }
    terminal_restore();
    signals_take_default(signal);
    raise(signal);  // delivered at once; a fault returned to strikes again
}

static void restore_at_exit() { terminal_restore(); }

void exits_install() {
    signals_install_fault_handler(end_on_fault);
    std::atexit(restore_at_exit);  // in case anything calls exit() behind our back
}

// The screen's last output, the terminal given back, the stream's last write, the lines at exit.
static void leave_everything() {
    console_leave();
    terminal_restore();
    click_give_back_standard_error();
    pulses_finish();
    control_finish();
    click_finish();
}

[[noreturn]] void end_by_break() {
    terminal_discard_input();  // the keys typed so far do not reach the shell
    write_text("^C");
    end_line();
    leave_everything();
    _exit(255);
}

void finish_for_exit() {
    if (signals_break_noted()) end_by_break();
    leave_everything();
}

[[noreturn]] void end_by_signal(int signal) {
    leave_everything();
    signals_take_default(signal);
    raise(signal);
    _exit(128 + signal);  // only if the default action did not end us
}

[[noreturn]] void end_by_hangup() {
    terminal_lost();  // nothing more is written to it
    end_by_signal(SIGHUP);
}

[[noreturn]] void end_refusing_raw_mode() {
    click_give_back_standard_error();
    say("cannot put the terminal into raw mode");
    terminal_restore();
    pulses_finish();
    control_finish();
    click_finish();
    _exit(1);
}

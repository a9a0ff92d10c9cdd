// Every way the program ends: Esc and terminate, the end of --count or
// --duration, a run-time error, the break, an ending signal, a hang-up, a
// fault, a terminal that refuses raw mode.
// Each takes the same steps, written once in give_everything_back: the
// screen's last output, the terminal given back, standard error given back
// by the sound libraries, --control's line at exit, each output's last
// output and line at exit, the summary; then it ends. The steps that wait share one
// budget, WAY_OUT_MS.
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "platform/posix/exits.hpp"

#include "platform/platform.hpp"
#include "platform/posix/console.hpp"
#include "platform/posix/keys_from_elsewhere.hpp"
#include "platform/posix/library_lines.hpp"
#include "platform/posix/outputs.hpp"
#include "platform/posix/run_limits.hpp"
#include "platform/posix/signals.hpp"
#include "platform/posix/standard_fds.hpp"
#include "platform/posix/terminal.hpp"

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

// The steps of every way out. The screen is left only once it was started.
enum class Screen { SHOWN, NOT_YET };

static void give_everything_back(Screen screen) {
    if (screen == Screen::SHOWN) console_leave();
    terminal_restore();
    library_lines_give_back();
    control_finish();
    outputs_finish();
    run_limits_finish();
}

static void leave_everything() { give_everything_back(Screen::SHOWN); }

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

static bool hangup_ignored_from_the_start() {
    struct sigaction current{};
    // No handler of ours is put over a SIGHUP that was ignored at start.
    return sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void end_or_go_on_without_terminal() {
    if (!hangup_ignored_from_the_start()) end_by_hangup();
    if (run_limits_output_chosen()) {
        terminal_do_without();
        return;
    }
    terminal_lost();
    leave_everything();
    say_without_waiting("the terminal is gone, and without an output (--pulses, --click) "
                        "there is nothing to go on for");
    _exit(1);
}

[[noreturn]] void end_by_limit() {
    if (signals_break_noted()) end_by_break();
    // The last pulse on the screen and in the stream before the sound is waited for.
    console_show(true);
    outputs_before_wait();
    outputs_play_out();
    finish_for_exit();
    _exit(0);
}

[[noreturn]] void end_refusing_raw_mode() {
    library_lines_give_back();  // the reason goes first, on the real standard error
    say("cannot put the terminal into raw mode");
    give_everything_back(Screen::NOT_YET);
    _exit(1);
}

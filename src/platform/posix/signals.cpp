// Signals: the handlers note what came and wake the wait through a pipe;
// signals_act does the work later, at a point where the program's output
// and the terminal's state are whole.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "platform/core/ticks.hpp"
#include "platform/posix/posix.hpp"

volatile sig_atomic_t break_noted = 0;
static volatile sig_atomic_t break_ever_noted = 0;  // stays set: the program ends at a safe point
static volatile sig_atomic_t resize_noted = 0;
static volatile sig_atomic_t stop_noted = 0;
static volatile sig_atomic_t owner_noted = 0;    // SIGCONT, SIGTTIN, SIGTTOU: whose is the terminal?
static volatile sig_atomic_t ending_signal = 0;  // one of ENDING_SIGNALS or real-time; 0 for none

static int wake_pipe[2] = {-1, -1};
static bool stopping = false;  // from the terminal's restore to the continue

extern "C" void note_signal(int signal) {
    const int saved_errno = errno;
    switch (signal) {
        case SIGINT:
            break_noted = 1;
            break_ever_noted = 1;
            break;
        case SIGWINCH: resize_noted = 1; break;
        case SIGTSTP: stop_noted = 1; break;
        case SIGCONT:
        case SIGTTIN:  // a read or a settings call from the background: it was interrupted
        case SIGTTOU:
            terminal_held = 0;
            owner_noted = 1;
            break;
        default: ending_signal = signal; break;
    }
    (void)!write(wake_pipe[1], "", 1);  // wakes whatever wait the program is in
    errno = saved_errno;
}

// The program cannot go on after these; all that is left is to give the
// terminal back. SA_RESETHAND has put the default action in place already.
extern "C" void end_on_fault(int signal) {
    terminal_restore();
    raise(signal);
}

static void handle(int signal, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;  // never SA_RESTART: a signal must end a wait
    sigaction(signal, &action, nullptr);
}

static void unblock(int signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

static const int NOTED_SIGNALS[] = {SIGINT, SIGWINCH, SIGTSTP, SIGCONT, SIGTTIN, SIGTTOU};
// Every other catchable signal whose default action ends the process (or
// dumps its core), the real-time ones besides: each ends the program by
// itself once the terminal is given back. SIGPIPE is ignored instead.
static const int ENDING_SIGNALS[] = {
    SIGTERM, SIGQUIT, SIGHUP,  SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
    SIGXCPU, SIGXFSZ, SIGSYS,  SIGTRAP, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
// The program cannot go on after these: they restore inside the handler.
static const int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGFPE};

void signals_install() {
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        say("cannot make a pipe");
        _exit(1);
    }
    for (int signal : NOTED_SIGNALS) {
        handle(signal, note_signal, 0);
        unblock(signal);
    }
    for (int signal : ENDING_SIGNALS) {
        handle(signal, note_signal, 0);
        unblock(signal);
    }
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        handle(signal, note_signal, 0);
        unblock(signal);
    }
    for (int signal : FAULT_SIGNALS) {
        handle(signal, end_on_fault, SA_RESETHAND | SA_NODEFER);
        unblock(signal);
    }
    // The error message to a closed pipe must not turn the exit code into a signal.
    handle(SIGPIPE, SIG_IGN, 0);
}

int signals_wake_fd() { return wake_pipe[0]; }

void signals_drain() {
    char bytes[64];
    while (read(wake_pipe[0], bytes, sizeof bytes) > 0) {
    }
}

bool signals_noted() {
    return break_noted || resize_noted || stop_noted || owner_noted || ending_signal;
}

bool signals_hurry() { return break_ever_noted || ending_signal || stop_noted || stopping; }

void signals_wake() { (void)!write(wake_pipe[1], "", 1); }

[[noreturn]] void end_by_signal(int signal) {
    terminal_restore();
    pulses_finish();
    handle(signal, SIG_DFL, 0);
    unblock(signal);
    raise(signal);
    _exit(128 + signal);  // only if the default action did not end us
}

[[noreturn]] void end_by_hangup() {
    terminal_gone = 1;
    end_by_signal(SIGHUP);
}

// Stops as SIGTSTP would have without our handler, with the terminal as the shell expects it.
static void stop() {
    stopping = true;
    console_leave();
    terminal_restore();
    handle(SIGTSTP, SIG_DFL, 0);
    unblock(SIGTSTP);
    raise(SIGTSTP);
    // Here again after SIGCONT, or at once where the stop was discarded (an
    // orphaned process group): either way the terminal needs our settings back.
    handle(SIGTSTP, note_signal, 0);
    stopping = false;
    owner_noted = 1;
}

// In the foreground (again): the shell may have drawn on the screen, changed
// the settings and the size meanwhile (a job that is not in the foreground
// hears of no resize). In the background nothing is done.
static void take_terminal() {
    if (!terminal_enter_raw()) {
        say("cannot put the terminal into raw mode");
        terminal_restore();
        _exit(1);
    }
    if (!terminal_held) return;
    console_resize();
    screen_forget_terminal(console_screen);
    console_show(false);
}

// Nothing tells a job in the background that it is in the foreground again
// (a shell's fg of a job that runs sends no SIGCONT), so it looks once a
// tick, at the tick edges that its waits wake for anyway.
static int32_t tick_looked_at = -1;

static void look_for_terminal() {
    if (terminal_held || terminal_gone) return;
    const int32_t tick = clock_tick_now();
    if (tick == tick_looked_at) return;
    tick_looked_at = tick;
    if (terminal_in_foreground()) owner_noted = 1;
}

int64_t signals_wait_deadline(int64_t deadline_ns) {
    if (terminal_held) return deadline_ns;
    const int64_t next_edge = tick_start_ns(int64_t(clock_tick_now()) + 1);
    return deadline_ns < 0 || next_edge < deadline_ns ? next_edge : deadline_ns;
}

void signals_act() {
    look_for_terminal();
    while (resize_noted || stop_noted || owner_noted || ending_signal) {
        if (ending_signal) {
            console_leave();
            end_by_signal(ending_signal);
        }
        if (stop_noted) {
            stop_noted = 0;
            stop();
        }
        if (owner_noted) {
            owner_noted = 0;
            take_terminal();
        }
        if (resize_noted) {
            resize_noted = 0;
            console_resize();
            console_show(false);
        }
    }
}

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
static volatile sig_atomic_t resize_noted = 0;
static volatile sig_atomic_t stop_noted = 0;
static volatile sig_atomic_t owner_noted = 0;    // SIGCONT, SIGTTIN, SIGTTOU: whose is the terminal?
static volatile sig_atomic_t ending_signal = 0;  // one of ENDING_SIGNALS or real-time; 0 for none

static int wake_pipe[2] = {-1, -1};

extern "C" void note_signal(int signal) {
    const int saved_errno = errno;
    switch (signal) {
        case SIGINT: break_noted = 1; break;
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

static void handle(int signal, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;  // never SA_RESTART: a signal must end a wait
    sigaction(signal, &action, nullptr);
}

// A fault of our own: the program cannot go on, and all that is left is to
// give the terminal back and let the default action end it. The same signal
// sent by another process (kill -SEGV) is an ending signal like the others.
extern "C" void end_on_fault(int signal, siginfo_t* info, void*) {
    if (info != nullptr && info->si_code <= 0 && info->si_pid != getpid()) {
        note_signal(signal);
        return;
    }
    terminal_restore();
    handle(signal, SIG_DFL, 0);
    raise(signal);  // delivered at once (SA_NODEFER); a fault returned to strikes again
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
// itself once the terminal is given back. SIGPIPE is ignored instead, and so
// is SIGXFSZ: a file-size limit makes the stream's write fail with EFBIG,
// which ends the stream, not the program.
static const int ENDING_SIGNALS[] = {
    SIGTERM, SIGQUIT, SIGHUP,  SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
    SIGXCPU, SIGSYS,  SIGTRAP, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
// The program cannot go on after these: they restore inside the handler.
static const int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGFPE};

// Whoever started us may have set a signal to be ignored (nohup, trap '' TERM,
// a background job of a shell without job control): it stays ignored.
static bool ignored_at_start(int signal) {
    struct sigaction current {};
    return sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
           current.sa_handler == SIG_IGN;
}

static void note(int signal) {
    if (ignored_at_start(signal)) return;
    handle(signal, note_signal, 0);
    unblock(signal);
}

void signals_install() {
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        say("cannot make a pipe");
        _exit(1);
    }
    for (int signal : NOTED_SIGNALS) note(signal);
    for (int signal : ENDING_SIGNALS) note(signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) note(signal);
    for (int signal : FAULT_SIGNALS) {
        if (ignored_at_start(signal)) continue;
        struct sigaction action {};
        action.sa_sigaction = end_on_fault;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigaction(signal, &action, nullptr);
        unblock(signal);
    }
    // The error message to a closed pipe must not turn the exit code into a signal.
    handle(SIGPIPE, SIG_IGN, 0);
    handle(SIGXFSZ, SIG_IGN, 0);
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
    console_leave();
    terminal_restore();
    handle(SIGTSTP, SIG_DFL, 0);
    unblock(SIGTSTP);
    raise(SIGTSTP);
    // Here again after SIGCONT, or at once where the stop was discarded (an
    // orphaned process group): either way the terminal needs our settings back.
    handle(SIGTSTP, note_signal, 0);
    owner_noted = 1;
}

// In the foreground (again): the shell may have drawn on the screen, changed
// the settings and the size meanwhile (a job that is not in the foreground
// hears of no resize). In the background nothing is done.
static void take_terminal() {
    if (terminal_owner() == TerminalOwner::GONE) end_by_hangup();
    if (!terminal_enter_raw()) {
        if (terminal_owner() == TerminalOwner::GONE) end_by_hangup();
        say("cannot put the terminal into raw mode");
        terminal_restore();
        pulses_finish();
        _exit(1);
    }
    if (!terminal_held) return;
    console_resize();
    screen_forget_terminal(console_screen);
    console_show(false);
}

// Nothing tells a job in the background that it is in the foreground again
// (a shell's fg of a job that runs sends no SIGCONT), so it looks once a
// tick, at the tick edges that its waits wake for anyway. These ticks are
// counted in 64 bits: the program's count stops at its top after 3.7 years,
// and the looks must not.
static int64_t tick_looked_at = -1;

static int64_t tick_now() { return ticks_at(clock_ns()); }

static void look_for_terminal() {
    if (terminal_held || terminal_gone) return;
    const int64_t tick = tick_now();
    if (tick == tick_looked_at) return;
    tick_looked_at = tick;
    if (terminal_owner() != TerminalOwner::OTHERS) owner_noted = 1;  // ours again, or gone
}

int64_t signals_wait_deadline(int64_t deadline_ns) {
    if (terminal_held) return deadline_ns;
    const int64_t next_edge = tick_start_ns(tick_now() + 1);
    return deadline_ns < 0 || next_edge < deadline_ns ? next_edge : deadline_ns;
}

void signals_act() {
    if (terminal_gone) end_by_hangup();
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

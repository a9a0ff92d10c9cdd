// Signals: the handlers note what came and wake the wait through a pipe;
// signals_act does the work later, at a point where the program's output
// and the terminal's state are whole.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "platform/posix/posix.hpp"

volatile sig_atomic_t break_noted = 0;
static volatile sig_atomic_t resize_noted = 0;
static volatile sig_atomic_t stop_noted = 0;
static volatile sig_atomic_t resume_noted = 0;
static volatile sig_atomic_t ending_signal = 0;  // SIGTERM, SIGQUIT or SIGHUP, 0 for none

static int wake_pipe[2] = {-1, -1};

extern "C" void note_signal(int signal) {
    const int saved_errno = errno;
    switch (signal) {
        case SIGINT: break_noted = 1; break;
        case SIGWINCH: resize_noted = 1; break;
        case SIGTSTP: stop_noted = 1; break;
        case SIGCONT: resume_noted = 1; break;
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

static const int NOTED_SIGNALS[] = {SIGINT, SIGWINCH, SIGTSTP, SIGCONT, SIGTERM, SIGQUIT, SIGHUP};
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
    for (int signal : FAULT_SIGNALS) {
        handle(signal, end_on_fault, SA_RESETHAND | SA_NODEFER);
        unblock(signal);
    }
    // A start in the background stops before it touches the terminal.
    for (int signal : {SIGTTIN, SIGTTOU}) {
        handle(signal, SIG_DFL, 0);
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
    return break_noted || resize_noted || stop_noted || resume_noted || ending_signal;
}

bool signals_ending() { return ending_signal != 0; }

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
    console_show(true);
    terminal_restore();
    handle(SIGTSTP, SIG_DFL, 0);
    unblock(SIGTSTP);
    raise(SIGTSTP);
    // Here again after SIGCONT, or at once where the stop was discarded (an
    // orphaned process group): either way the terminal needs our settings back.
    handle(SIGTSTP, note_signal, 0);
    resume_noted = 1;
}

// The shell may have drawn on the screen and changed the settings meanwhile.
static void resume() {
    if (!terminal_in_foreground()) return;  // in the background: wait for the next SIGCONT
    terminal_enter_raw();
    screen_forget_terminal(console_screen);
    console_show(false);
}

void signals_act() {
    while (resize_noted || stop_noted || resume_noted || ending_signal) {
        if (ending_signal) {
            console_show(true);
            end_by_signal(ending_signal);
        }
        if (stop_noted) {
            stop_noted = 0;
            stop();
        }
        if (resume_noted) {
            resume_noted = 0;
            resume();
        }
        if (resize_noted) {
            resize_noted = 0;
            console_resize();
            console_show(false);
        }
    }
}

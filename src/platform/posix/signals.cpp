// Signals: the handlers note what came and wake the wait through a pipe.
// Nothing here acts on a signal: job control and the ways out do, at the
// points where the program's output and the terminal's state are whole.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/signals.hpp"
#include "platform/posix/standard_fds.hpp"

static volatile sig_atomic_t break_noted = 0;
static volatile sig_atomic_t resize_noted = 0;
static volatile sig_atomic_t stop_noted = 0;
static volatile sig_atomic_t owner_in_question = 0;  // SIGCONT, SIGTTIN, SIGTTOU: whose is the terminal?
static volatile sig_atomic_t ending_signal = 0;      // one of ENDING_SIGNALS, real-time or a fault sent; 0 for none

static int wake_pipe[2] = {-1, -1};

static void wake() { (void)!write(wake_pipe[1], "", 1); }

extern "C" void note_signal(int signal) {
    const int saved_errno = errno;
    switch (signal) {
        case SIGINT: break_noted = 1; break;
        case SIGWINCH: resize_noted = 1; break;
        case SIGTSTP: stop_noted = 1; break;
        case SIGCONT:
        case SIGTTIN:  // a read or a settings call from the background: it was interrupted
        case SIGTTOU: owner_in_question = 1; break;
        default: ending_signal = signal; break;
    }
    wake();  // ends whatever wait the program is in
    errno = saved_errno;
}

static void handle(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // never SA_RESTART: a signal must end a wait
    sigaction(signal, &action, nullptr);
}

static void unblock(int signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Whoever started us may have set a signal to be ignored (nohup, trap '' TERM,
// a background job of a shell without job control): it stays ignored.
static bool ignored_at_start(int signal) {
    struct sigaction current {};
    return sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
           current.sa_handler == SIG_IGN;
}

static void note(int signal) {
    if (ignored_at_start(signal)) return;
    handle(signal, note_signal);
    unblock(signal);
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
// The program cannot go on after these: their handler restores inside itself.
static const int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGFPE};

void signals_install() {
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        message_start("cannot make the wake-up pipe for signals: ");
        message_add(std::strerror(errno));
        say(message());
        _exit(1);
    }
    for (int signal : NOTED_SIGNALS) note(signal);
    for (int signal : ENDING_SIGNALS) note(signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) note(signal);
    // The error message to a closed pipe must not turn the exit code into a signal.
    handle(SIGPIPE, SIG_IGN);
    handle(SIGXFSZ, SIG_IGN);
}

void signals_install_fault_handler(void (*handler)(int, siginfo_t*, void*)) {
    for (int signal : FAULT_SIGNALS) {
        if (ignored_at_start(signal)) continue;
        struct sigaction action {};
        action.sa_sigaction = handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_NODEFER;  // the handler's own raise is delivered at once
        sigaction(signal, &action, nullptr);
        unblock(signal);
    }
}

void signals_note_ending(int signal) { note_signal(signal); }

void signals_take_default(int signal) {
    handle(signal, SIG_DFL);
    unblock(signal);
}

void signals_note_again(int signal) { handle(signal, note_signal); }

int signals_wake_fd() { return wake_pipe[0]; }

void signals_drain() {
    char bytes[64];
    while (read(wake_pipe[0], bytes, sizeof bytes) > 0) {
    }
}

static int wake_entry(pollfd* entries, int) {
    entries[0] = {wake_pipe[0], POLLIN, 0};
    return 1;
}

static void after_wake(pollfd* entries, int) {
    if (entries[0].revents) signals_drain();
}

const WaitSource signals_wait_source{wake_entry, nullptr, after_wake};

bool signals_noted() {
    return break_noted || resize_noted || stop_noted || owner_in_question || ending_signal;
}

bool signals_break_noted() { return break_noted; }
int signals_ending() { return ending_signal; }
bool signals_owner_in_question() { return owner_in_question; }

// Each takes its note: true when it was there.
static bool take(volatile sig_atomic_t& flag) {
    if (!flag) return false;
    flag = 0;
    return true;
}

bool signals_take_stop() { return take(stop_noted); }
bool signals_take_resize() { return take(resize_noted); }
bool signals_take_owner_question() { return take(owner_in_question); }

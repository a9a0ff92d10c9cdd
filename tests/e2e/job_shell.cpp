// A job-control shell cut down to what the end-to-end tests need. Started on
// a pseudo-terminal as its session's leader (the terminal is its controlling
// one), it runs one program as a job of its own, in the foreground or in the
// background, and moves the job between the two when a signal tells it to,
// as an interactive shell's fg and bg do. It ignores SIGHUP, so it outlives
// a hang-up of the terminal, and the job (SIGHUP at its default there) hears
// of the hang-up only from the terminal itself.
//
// Usage: job_shell [-b] STDERR PROGRAM [ARGUMENT...]
//   -b      the job starts in the background, as "PROGRAM &" does
//   STDERR  a file for the job's standard error; "-" leaves it on the terminal
// Standard output gets "job PID" once the job runs and "wait status N" (as
// waitpid reports it) once the job has ended; then the shell ends.
//   SIGUSR1  fg: the terminal goes to the job, which gets SIGCONT only if it
//            is stopped (bash sends a running job none)
//   SIGUSR2  bg: SIGCONT to the job; the terminal stays where it is
// When the job stops, the shell takes the terminal back, as shells do.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

volatile sig_atomic_t fg_asked = 0;
volatile sig_atomic_t bg_asked = 0;

extern "C" void note_request(int signal) {
    if (signal == SIGUSR1) fg_asked = 1;
    if (signal == SIGUSR2) bg_asked = 1;
}

extern "C" void note_child(int) {}

void handle(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

[[noreturn]] void run_job(const char* error_file, char** job_argv, bool background) {
    setpgid(0, 0);
    if (!background) tcsetpgrp(STDIN_FILENO, getpid());  // SIGTTOU is still ignored here
    for (int signal : {SIGHUP, SIGTTOU, SIGTTIN, SIGTSTP, SIGUSR1, SIGUSR2, SIGCHLD})
        handle(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (std::strcmp(error_file, "-") != 0) {
        const int fd = open(error_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(126);
    }
    execvp(job_argv[0], job_argv);
    _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    const bool background = argc > 1 && std::strcmp(argv[1], "-b") == 0;
    if (background) ++first;
    if (argc - first < 2) {
        std::fprintf(stderr, "usage: job_shell [-b] STDERR PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    handle(SIGHUP, SIG_IGN);
    handle(SIGTTOU, SIG_IGN);  // the terminal is handed on from wherever we are
    handle(SIGTTIN, SIG_IGN);
    handle(SIGTSTP, SIG_IGN);
    handle(SIGUSR1, note_request);
    handle(SIGUSR2, note_request);
    handle(SIGCHLD, note_child);
    // Blocked but while waiting, so that no request slips in between a look and the wait.
    sigset_t requests, waiting;
    sigemptyset(&requests);
    for (int signal : {SIGUSR1, SIGUSR2, SIGCHLD}) sigaddset(&requests, signal);
    sigprocmask(SIG_BLOCK, &requests, &waiting);
    for (int signal : {SIGUSR1, SIGUSR2, SIGCHLD}) sigdelset(&waiting, signal);

    const pid_t job = fork();
    if (job < 0) return 1;
    if (job == 0) run_job(argv[first], argv + first + 1, background);
    setpgid(job, job);  // in both, so that neither races the other
    if (!background) tcsetpgrp(STDIN_FILENO, job);
    std::printf("job %d\n", int(job));
    std::fflush(stdout);

    bool stopped = false;
    for (;;) {
        // What the job did first, then what was asked: a stop always hands
        // the terminal back before a bg or fg that follows it.
        int status = 0;
        if (waitpid(job, &status, WNOHANG | WUNTRACED) == job) {
            if (!WIFSTOPPED(status)) {
                std::printf("wait status %d\n", status);
                return 0;
            }
            stopped = true;
            tcsetpgrp(STDIN_FILENO, getpgrp());
        }
        if (fg_asked) {
            fg_asked = 0;
            tcsetpgrp(STDIN_FILENO, job);
            if (stopped) kill(-job, SIGCONT);
            stopped = false;
        }
        if (bg_asked) {
            bg_asked = 0;
            kill(-job, SIGCONT);
            stopped = false;
        }
        sigsuspend(&waiting);
    }
}

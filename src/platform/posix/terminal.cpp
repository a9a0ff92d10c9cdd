// The controlling terminal: opening it, raw mode, its size, and the one
// restore that every way out goes through.
//
// Bytes this file sends itself (the screen's bytes come from screen_flush):
//   CSI ?1036;1039 s   save the two "Alt/Meta sends ESC" modes    at start, on resume
//   CSI ?1036;1039 h   set them: Alt+x arrives as ESC x           at start, on resume
//   CSI ?1036;1039 r   put back what was saved                    at every exit and stop
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/posix/posix.hpp"

int terminal_in_fd = -1;
int terminal_out_fd = -1;
volatile sig_atomic_t terminal_gone = 0;

static termios saved_settings;              // the terminal as we found it
static volatile sig_atomic_t raw_in_force;  // our settings and modes are on the terminal

static constexpr char SAVE_AND_SET_ALT_MODES[] = "\x1b[?1036;1039s\x1b[?1036;1039h";
static constexpr char SET_ALT_MODES[] = "\x1b[?1036;1039h";
static constexpr char RESTORE_ALT_MODES[] = "\x1b[?1036;1039r";

void terminal_open() {
    terminal_in_fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    terminal_out_fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_in_fd >= 0 && terminal_out_fd >= 0) return;
    if (terminal_in_fd >= 0) close(terminal_in_fd);
    if (terminal_out_fd >= 0) close(terminal_out_fd);
    // No controlling terminal: standard input and output will do if both are
    // terminals. fd 0 stays blocking (it is shared with whoever started us);
    // every read is preceded by a poll.
    if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
        terminal_in_fd = STDIN_FILENO;
        terminal_out_fd = STDOUT_FILENO;
        return;
    }
    say("needs a terminal to run on");
    _exit(1);
}

static termios raw_settings(termios t) {
    t.c_lflag &= ~tcflag_t(ICANON);                       // bytes at once, not per line
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL);                // keys are not echoed
    t.c_lflag &= ~tcflag_t(ISIG);                         // Ctrl-C, Ctrl-Z, Ctrl-\ are bytes
    t.c_lflag &= ~tcflag_t(IEXTEN);                       // so are Ctrl-V and Ctrl-O
    t.c_iflag &= ~tcflag_t(IXON | IXOFF);                 // Ctrl-S and Ctrl-Q are bytes
    t.c_iflag &= ~tcflag_t(ICRNL | INLCR | IGNCR);        // Enter arrives as 13
    t.c_iflag &= ~tcflag_t(ISTRIP | INPCK | PARMRK);      // 8-bit clean
    t.c_iflag &= ~tcflag_t(IGNBRK);                       // a line BREAK raises SIGINT:
    t.c_iflag |= BRKINT;                                  //   Ctrl-Break
    t.c_oflag &= ~tcflag_t(OPOST);                        // bytes go out as they are
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB);
    t.c_cflag |= CS8;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return t;
}

static bool settings_took(const termios& want, const termios& have) {
    const tcflag_t lflags = ICANON | ECHO | ECHONL | ISIG | IEXTEN;
    const tcflag_t iflags = IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | INPCK | PARMRK | IGNBRK | BRKINT;
    return (want.c_lflag & lflags) == (have.c_lflag & lflags) &&
           (want.c_iflag & iflags) == (have.c_iflag & iflags) &&
           (want.c_oflag & OPOST) == (have.c_oflag & OPOST) &&
           (want.c_cflag & (CSIZE | PARENB)) == (have.c_cflag & (CSIZE | PARENB)) &&
           want.c_cc[VMIN] == have.c_cc[VMIN] && want.c_cc[VTIME] == have.c_cc[VTIME];
}

// Writes on the non-blocking fd where there is one (fd 0 of the fallback may
// be read-only), so that a stuck terminal cannot hold up an exit.
static void write_unhurried(const char* bytes, size_t length) {
    const int fd = terminal_in_fd == STDIN_FILENO ? terminal_out_fd : terminal_in_fd;
    while (length > 0) {
        const ssize_t written = write(fd, bytes, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes += written;
        length -= size_t(written);
    }
}

bool terminal_enter_raw() {
    if (!raw_in_force && tcgetattr(terminal_out_fd, &saved_settings) != 0) return false;
    const termios want = raw_settings(saved_settings);
    // TCSANOW, not TCSAFLUSH: keys typed before the start stay waiting.
    termios have;
    if (tcsetattr(terminal_out_fd, TCSANOW, &want) != 0 || tcgetattr(terminal_out_fd, &have) != 0 ||
        !settings_took(want, have)) {
        // tcsetattr may report success when only part of the change took.
        if (!raw_in_force) tcsetattr(terminal_out_fd, TCSANOW, &saved_settings);
        return false;
    }
    // Saved once: saving again while our modes are on would save ours.
    if (raw_in_force) {
        terminal_write(SET_ALT_MODES, sizeof SET_ALT_MODES - 1);
    } else {
        terminal_write(SAVE_AND_SET_ALT_MODES, sizeof SAVE_AND_SET_ALT_MODES - 1);
    }
    raw_in_force = 1;
    return true;
}

void terminal_restore() {
    if (!raw_in_force) return;
    raw_in_force = 0;
    // From the background a tcsetattr would stop us, and the shell has the
    // terminal and its own settings by then.
    if (!terminal_in_foreground()) return;
    if (!terminal_gone) write_unhurried(RESTORE_ALT_MODES, sizeof RESTORE_ALT_MODES - 1);
    tcsetattr(terminal_out_fd, TCSANOW, &saved_settings);
}

// A terminal that is not our controlling one (the fallback to fds 0 and 1)
// has no say over us, and one that is gone cannot stop us: both count as ours.
bool terminal_in_foreground() {
    const pid_t owner = tcgetpgrp(terminal_out_fd);
    return owner < 0 || owner == getpgrp();
}

void terminal_size(int& columns, int& rows) {
    winsize size{};
    if (ioctl(terminal_out_fd, TIOCGWINSZ, &size) != 0) size = winsize{};
    columns = size.ws_col;
    rows = size.ws_row;
}

void terminal_write(const char* bytes, size_t length) {
    while (length > 0 && !terminal_gone) {
        const ssize_t written = write(terminal_out_fd, bytes, length);
        if (written > 0) {
            bytes += written;
            length -= size_t(written);
        } else if (written < 0 && errno == EINTR) {
            // A terminal that does not take our output must not keep SIGTERM from ending us.
            if (signals_ending()) return;
        } else if (written < 0 && errno == EAGAIN) {
            // Only a fallback fd 1 that someone else made non-blocking gets here.
            pollfd ready{terminal_out_fd, POLLOUT, 0};
            poll(&ready, 1, -1);
        } else {
            end_by_hangup();
        }
    }
}

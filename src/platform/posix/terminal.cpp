// The controlling terminal: opening it, taking it in the foreground (raw
// mode), its size, writing to it, and the one restore that every way out
// goes through. Only a held terminal is read, written or set.
//
// Bytes this file sends itself (the screen's bytes come from screen_flush),
// all of them only in the foreground:
//   CSI ?1036;1039 s  save the two "Alt sends ESC" modes  on taking the terminal, if ours are off
//   CSI ?1036;1039 h  set them: Alt+x arrives as ESC x    on taking the terminal
//   CSI ?1036;1039 r  put back what was saved             at every exit and stop, if the terminal
//                                                         takes it without waiting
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
volatile sig_atomic_t terminal_held = 0;

static termios saved_settings;              // the terminal as we found it
static bool output_may_block;               // the fallback's fd 1, where it could not be reopened
static volatile sig_atomic_t raw_in_force;  // our settings and modes are on the terminal

static constexpr char SAVE_AND_SET_ALT_MODES[] = "\x1b[?1036;1039s\x1b[?1036;1039h";
static constexpr char SET_ALT_MODES[] = "\x1b[?1036;1039h";
static constexpr char RESTORE_ALT_MODES[] = "\x1b[?1036;1039r";

// The fallback's fd 1 is shared with whoever started us, so its blocking
// mode is not ours to change: the terminal is opened again by its name.
static void open_output_of_the_fallback() {
    const char* name = ttyname(STDOUT_FILENO);
    terminal_out_fd = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK) : -1;
    if (terminal_out_fd < 0) {
        terminal_out_fd = STDOUT_FILENO;
        output_may_block = true;
    }
}

void terminal_open() {
    terminal_in_fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (terminal_in_fd >= 0) {
        terminal_out_fd = terminal_in_fd;
        return;
    }
    // No controlling terminal: standard input and output will do if both are
    // terminals. fd 0 stays blocking (it is shared with whoever started us);
    // every read is preceded by a poll.
    if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
        terminal_in_fd = STDIN_FILENO;
        open_output_of_the_fallback();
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

// Sends as much of the bytes as the terminal takes at once; the number sent,
// or -1 with errno set (EAGAIN: it takes nothing now). A blocking fd 1 is
// asked first; a write that outgrows the room it had then blocks until a
// signal interrupts it, and one that came just before the write is seen
// only once the terminal takes output again.
static ssize_t write_at_once(const char* bytes, size_t length) {
    if (output_may_block) {
        pollfd room{terminal_out_fd, POLLOUT, 0};
        if (poll(&room, 1, 0) == 0) {
            errno = EAGAIN;
            return -1;
        }
    }
    return write(terminal_out_fd, bytes, length);
}

// For the bytes that put back a mode: a terminal that takes nothing gets
// nothing, and nothing waits for it.
static void write_without_waiting(const char* bytes, size_t length) {
    while (length > 0) {
        const ssize_t written = write_at_once(bytes, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes += written;
        length -= size_t(written);
    }
}

// Sleeps until the terminal takes output again or a signal comes; true if a
// signal's wake-up was taken out of the pipe.
static bool wait_for_room() {
    pollfd ready[2] = {{terminal_out_fd, POLLOUT, 0}, {signals_wake_fd(), POLLIN, 0}};
    if (poll(ready, 2, -1) > 0 && ready[1].revents) {
        signals_drain();
        return true;
    }
    return false;
}

// tcgetattr and tcsetattr, made again when a signal interrupts them; false
// when they fail, or when the terminal turns out to be another job's (then
// a background tcsetattr would stop us, and our SIGTTOU handler interrupts it).
static bool get_settings(termios& t) {
    while (tcgetattr(terminal_out_fd, &t) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

static bool set_settings(const termios& t) {
    while (tcsetattr(terminal_out_fd, TCSANOW, &t) != 0) {
        if (errno != EINTR || !terminal_in_foreground()) return false;
    }
    return true;
}

bool terminal_enter_raw() {
    // Another job's terminal is left alone; it is taken once it is ours.
    if (!terminal_in_foreground()) return true;
    if (!raw_in_force && !get_settings(saved_settings)) return false;
    const termios want = raw_settings(saved_settings);
    // TCSANOW, not TCSAFLUSH: keys typed before the start stay waiting.
    termios have;
    if (!set_settings(want) || !get_settings(have) || !settings_took(want, have)) {
        if (!terminal_in_foreground()) return true;
        // tcsetattr may report success when only part of the change took.
        if (!raw_in_force) set_settings(saved_settings);
        return false;
    }
    // Saved once: saving again while our modes are on would save ours.
    const bool modes_saved = raw_in_force;
    raw_in_force = 1;
    terminal_held = 1;
    if (modes_saved) {
        terminal_write(SET_ALT_MODES, sizeof SET_ALT_MODES - 1);
    } else {
        terminal_write(SAVE_AND_SET_ALT_MODES, sizeof SAVE_AND_SET_ALT_MODES - 1);
    }
    return true;
}

void terminal_restore() {
    terminal_held = 0;
    if (!raw_in_force) return;
    raw_in_force = 0;
    // From the background a tcsetattr would stop us, and the shell has the
    // terminal and its own settings by then.
    if (!terminal_in_foreground()) return;
    if (!terminal_gone) write_without_waiting(RESTORE_ALT_MODES, sizeof RESTORE_ALT_MODES - 1);
    set_settings(saved_settings);
}

int terminal_keys_fd() { return terminal_held ? terminal_in_fd : -1; }

void terminal_discard_input() {
    if (terminal_held) tcflush(terminal_in_fd, TCIFLUSH);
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
    bool woken = false;
    while (length > 0 && terminal_held && !terminal_gone) {
        const ssize_t written = write_at_once(bytes, length);
        if (written > 0) {
            bytes += written;
            length -= size_t(written);
        } else if (written < 0 && errno == EINTR) {
            continue;  // after SIGTTOU (TOSTOP set) or SIGCONT the terminal is no longer held
        } else if (written < 0 && errno == EAGAIN) {
            // A terminal that takes no more output must not hold off an end or a stop.
            if (signals_hurry()) break;
            woken = wait_for_room() || woken;
        } else {
            end_by_hangup();
        }
    }
    // The signals noted meanwhile are still to wake the program's next wait.
    if (woken) signals_wake();
}

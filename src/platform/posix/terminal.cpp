// The controlling terminal: opening it, taking it in the foreground (raw
// mode), its size, writing to it, and the one restore that every way out
// goes through. Only a held terminal is read, written or set.
//
// Nothing here waits for the terminal while the program runs: what a write
// leaves over is kept whole in the backlog and sent when there is room, and
// the console sends nothing new meanwhile, so no sequence is ever cut. Only
// a way out waits, for at most WAY_OUT_MS; what the terminal has not
// taken by then is discarded, and CAN ends whatever sequence that cut.
//
// Bytes this file sends itself (the screen's bytes come from screen_flush),
// all of them only in the foreground:
//   CSI ?1036;1039 s  save the two "Alt sends ESC" modes  on taking the terminal, if ours are off
//   CSI ?1036;1039 h  set them: Alt+x arrives as ESC x    on taking the terminal
//   CSI ?1036;1039 r  put back what was saved             at every exit and stop, if the terminal
//                                                         takes it without waiting
//   CAN               end a sequence that discarded output cut short
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/posix/terminal.hpp"

#include "platform/core/screen_buffer.hpp"

#include "platform/posix/signals.hpp"
#include "platform/posix/standard_fds.hpp"

static int in_fd = -1;   // keys; non-blocking unless the fallback could not reopen fd 0
static int out_fd = -1;  // screen and settings; non-blocking unless it is fd 1
static volatile sig_atomic_t held = 0;  // in the foreground with our settings on
static volatile sig_atomic_t gone = 0;  // hung up: nothing more is read or written
// No terminal at all (--no-screen, or one lost under nohup): nothing is opened, read, written or set.
static volatile sig_atomic_t absent = 0;

static termios saved_settings;                    // the terminal as we found it
static bool output_may_block;                     // a blocking fd 1 of the fallback: poll before writing
static volatile sig_atomic_t settings_changed;    // ours may be on: the restore puts saved_settings back
static volatile sig_atomic_t modes_saved;         // the "Alt sends ESC" modes were saved on the terminal

// What the terminal did not take of the last write, kept whole.
static char backlog[SCREEN_FLUSH_CAPACITY + 64];
static size_t backlog_start = 0, backlog_end = 0;

static constexpr char SAVE_AND_SET_ALT_MODES[] = "\x1b[?1036;1039s\x1b[?1036;1039h";
static constexpr char SET_ALT_MODES[] = "\x1b[?1036;1039h";
static constexpr char RESTORE_ALT_MODES[] = "\x1b[?1036;1039r";
static constexpr char CANCEL = 0x18;

// How long the last output of a way out may wait for the terminal in all:
// with the stream's share, a way out takes at most 100 ms.
// The fallback's fds 0 and 1 are shared with whoever started us, so their
// flags are not ours to change: the terminal is opened again by its name.
static int open_own_description(int shared_fd, int flags) {
    const char* name = ttyname(shared_fd);
    int fd = name ? open(name, flags | O_NOCTTY | O_CLOEXEC | O_NONBLOCK) : -1;
    if (fd < 0) {
        char by_number[32] = "/proc/self/fd/0";
        by_number[14] = char('0' + shared_fd);
        fd = open(by_number, flags | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    }
    return fd;
}

// Out of descriptors or memory: the terminal may well be there.
static bool resource_refused(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

[[noreturn]] static void refuse_for_want_of(const char* what, int error) {
    message_start("cannot open ");
    message_add(what);
    message_add(": ");
    message_add(std::strerror(error));
    say(message());
    _exit(1);
}

void terminal_do_without() {
    absent = 1;
    held = 0;
    gone = 0;
    settings_changed = 0;  // a terminal that hung up takes no settings back
    modes_saved = 0;
    backlog_start = backlog_end = 0;
}

bool terminal_absent() { return absent; }

void terminal_open() {
    if (absent) return;
    in_fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (in_fd >= 0) {
        out_fd = in_fd;
        return;
    }
    if (resource_refused(errno)) refuse_for_want_of("the terminal /dev/tty", errno);
    // No controlling terminal: standard input and output will do if both are terminals.
    if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
        in_fd = open_own_description(STDIN_FILENO, O_RDONLY);
        // Where that fails, fd 0 stays blocking; every read is preceded by a poll.
        if (in_fd < 0) in_fd = STDIN_FILENO;
        out_fd = open_own_description(STDOUT_FILENO, O_RDWR);
        if (out_fd < 0) {
            out_fd = STDOUT_FILENO;
            output_may_block = true;
        }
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
// asked first, and then given no more than it surely takes.
static ssize_t write_at_once(const char* bytes, size_t length) {
    if (output_may_block) {
        pollfd room{out_fd, POLLOUT, 0};
        if (poll(&room, 1, 0) == 0) {
            errno = EAGAIN;
            return -1;
        }
        if (length > 256) length = 256;
    }
    return write(out_fd, bytes, length);
}

// Writes until the terminal takes no more; the number of bytes it took.
// A terminal that is gone is noted, and takes everything.
static size_t write_what_it_takes(const char* bytes, size_t length) {
    size_t sent = 0;
    while (sent < length) {
        const ssize_t written = write_at_once(bytes + sent, length - sent);
        if (written > 0) {
            sent += size_t(written);
        } else if (written < 0 && errno == EINTR) {
            // After SIGTTOU (TOSTOP set) or SIGCONT the terminal may no longer be ours.
            if (signals_owner_in_question()) break;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            gone = 1;  // EIO: hung up; the ways out act on it at the next safe point
            return length;
        }
    }
    return sent;
}

static bool backlogged() { return backlog_start != backlog_end; }

static void send_backlog() {
    if (backlog_start == backlog_end) return;
    backlog_start += write_what_it_takes(backlog + backlog_start, backlog_end - backlog_start);
    if (backlog_start == backlog_end) backlog_start = backlog_end = 0;
}

// tcgetattr and tcsetattr, made again when a signal interrupts them; false
// when they fail, or when the terminal turns out to be another job's (then
// a background tcsetattr would stop us, and our SIGTTOU handler interrupts it).
static bool get_settings(termios& t) {
    while (tcgetattr(out_fd, &t) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Only a held terminal is read or written, and not while a signal has put
// in question whose it is (a SIGCONT, SIGTTIN or SIGTTOU not yet acted on).
static bool usable() { return held && !gone && !absent && !signals_owner_in_question(); }

static bool set_settings(const termios& t) {
    while (tcsetattr(out_fd, TCSANOW, &t) != 0) {
        if (errno != EINTR || !terminal_in_foreground()) return false;
    }
    return true;
}

bool terminal_enter_raw() {
    if (absent) return true;
    // Another job's terminal is left alone; it is taken once it is ours.
    if (terminal_owner() == TerminalOwner::OTHERS) {
        held = 0;
        return true;
    }
    const bool ours_were_on = settings_changed;
    if (!ours_were_on && !get_settings(saved_settings)) return false;
    const termios want = raw_settings(saved_settings);
    // Noted before the change: a fault that comes in between still puts them back.
    settings_changed = 1;
    // TCSANOW, not TCSAFLUSH: keys typed before the start stay waiting.
    termios have;
    if (!set_settings(want) || !get_settings(have) || !settings_took(want, have)) {
        if (terminal_owner() == TerminalOwner::OTHERS) {
            held = 0;
            return true;
        }
        // tcsetattr may report success when only part of the change took.
        if (!ours_were_on) {
            set_settings(saved_settings);
            settings_changed = 0;
        }
        return false;
    }
    held = 1;
    // Saved once: saving again while our modes are on would save ours.
    if (modes_saved) {
        terminal_write(SET_ALT_MODES, sizeof SET_ALT_MODES - 1);
    } else {
        modes_saved = 1;
        terminal_write(SAVE_AND_SET_ALT_MODES, sizeof SAVE_AND_SET_ALT_MODES - 1);
    }
    return true;
}

void terminal_restore() {
    held = 0;
    if (absent) return;
    // From the background a tcsetattr would stop us, and the shell has the
    // terminal and its own settings by then.
    if (terminal_owner() == TerminalOwner::OTHERS) {
        settings_changed = 0;
        modes_saved = 0;
        return;
    }
    // A terminal that takes nothing gets nothing, and nothing waits for it;
    // after a backlog the mode's bytes would land in the middle of its sequence.
    if (modes_saved && !gone && !backlogged()) write_what_it_takes(RESTORE_ALT_MODES, sizeof RESTORE_ALT_MODES - 1);
    modes_saved = 0;
    // Cleared only once they are back: a fault in between restores them again.
    if (settings_changed) set_settings(saved_settings);
    settings_changed = 0;
}

int terminal_keys_fd() { return usable() ? in_fd : -1; }

size_t terminal_read_keys(uint8_t* bytes, size_t room) {
    if (!usable() || room == 0) return 0;
    // fd 0 of the fallback may block: it is read only after poll found bytes.
    if (in_fd == STDIN_FILENO) {
        pollfd keys{in_fd, POLLIN, 0};
        if (poll(&keys, 1, 0) <= 0) return 0;
        if (!(keys.revents & POLLIN)) {
            if (keys.revents & (POLLHUP | POLLERR | POLLNVAL)) gone = 1;
            return 0;
        }
    }
    const ssize_t count = read(in_fd, bytes, room);
    if (count > 0) return size_t(count);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    gone = 1;  // end of file or EIO: nobody is at the terminal any more
    return 0;
}

bool terminal_held() { return usable(); }
bool terminal_gone() { return gone; }
void terminal_lost() { gone = 1; }

void terminal_discard_input() {
    if (usable()) tcflush(in_fd, TCIFLUSH);
}

// A terminal that is not our controlling one (the fallback to fds 0 and 1)
// has no say over us: it counts as ours. One that hung up answers EIO.
TerminalOwner terminal_owner() {
    if (absent) return TerminalOwner::US;
    const pid_t owner = tcgetpgrp(out_fd);
    if (owner >= 0) return owner == getpgrp() ? TerminalOwner::US : TerminalOwner::OTHERS;
    return errno == EIO ? TerminalOwner::GONE : TerminalOwner::US;
}

bool terminal_in_foreground() { return terminal_owner() != TerminalOwner::OTHERS; }

void terminal_size(int& columns, int& rows) {
    winsize size{};
    if (absent || ioctl(out_fd, TIOCGWINSZ, &size) != 0) size = winsize{};
    columns = size.ws_col;
    rows = size.ws_row;
}

void terminal_write(const char* bytes, size_t length) {
    if (!usable()) return;
    send_backlog();
    if (backlog_end + length > sizeof backlog) return;  // the console holds back while a backlog waits
    const size_t sent = backlog_start == backlog_end ? write_what_it_takes(bytes, length) : 0;
    if (sent == length) return;
    std::memcpy(backlog + backlog_end, bytes + sent, length - sent);
    backlog_end += length - sent;
}

bool terminal_ready_for_more() {
    if (!usable()) return true;
    send_backlog();
    return !backlogged();
}

// Room on the terminal while a backlog waits. While the terminal is not
// held, job control looks once a tick whether it is ours again.
static int output_entry(pollfd* entries, int) {
    entries[0] = usable() && backlogged() ? pollfd{out_fd, POLLOUT, 0} : pollfd{-1, 0, 0};
    return 1;
}

static int64_t output_deadline() {
    return terminal_held() || absent ? NO_DEADLINE : clock_next_tick_edge();
}

static void after_output_wait(pollfd* entries, int) {
    if (entries[0].revents != 0 && usable()) send_backlog();
}

const WaitSource terminal_wait_source{output_entry, output_deadline, after_output_wait};

// The way out's one budget for the terminal, from its first last write on.
static int64_t last_output_deadline = -1;

// Waits for room until the way out's deadline; false when it passed.
static bool room_before_deadline() {
    if (last_output_deadline < 0) last_output_deadline = clock_ns() + int64_t(WAY_OUT_MS) * 1000000;
    const int64_t rest_ms = (last_output_deadline - clock_ns() + 999999) / 1000000;
    if (rest_ms <= 0) return false;
    pollfd room{out_fd, POLLOUT, 0};
    return poll(&room, 1, int(rest_ms)) > 0;
}

bool terminal_write_last(const char* bytes, size_t length) {
    if (!usable()) return true;
    send_backlog();
    while (backlogged() && room_before_deadline()) send_backlog();
    size_t sent = 0;
    if (!backlogged()) {
        sent = write_what_it_takes(bytes, length);
        while (sent < length && room_before_deadline()) sent += write_what_it_takes(bytes + sent, length - sent);
    }
    if (!backlogged() && sent == length) return true;
    // What the terminal has not taken is dropped, and so the terminal may be
    // left inside a sequence: CAN ends it.
    backlog_start = backlog_end = 0;
    tcflush(out_fd, TCOFLUSH);
    write_what_it_takes(&CANCEL, 1);
    return false;
}

void terminal_say(const char* bytes, size_t length) {
    if (absent || gone || !terminal_in_foreground()) return;
    size_t sent = write_what_it_takes(bytes, length);
    while (sent < length && room_before_deadline()) sent += write_what_it_takes(bytes + sent, length - sent);
}

// Keys that come from elsewhere than the keyboard, handed to the keyboard to
// be taken as typed there: the presses of --speed=RATE, which wait ahead of
// every key from the main loop's first pass on, and the bytes that other
// programs write into the FIFO of --control=PATH. Both options are checked
// before the terminal is touched. Without them every routine here returns at once.
//
// The FIFO is opened for reading and writing. Holding a writer of its own,
// the program never sees the FIFO end: a writer that closes leaves it quiet,
// not at end of file, so poll does not report the hang-up it would otherwise
// report at every call (a spin), nothing has to be reopened, and the next
// writer's open neither waits nor fails for want of a reader.
//
// The FIFO's bytes come in at a typist's pace, however fast they are
// written: one read takes at most a decoder's worth (128 bytes), a
// read follows only a generator step (or a wait for a key), and one tick
// takes no more than that many bytes in all. The rest waits in the FIFO,
// which is not watched meanwhile: the next tick's edge wakes the wait. So a
// flood neither stops the generator nor the screen nor the keyboard, and
// costs a few passes a tick.
//
// PATH is followed: inotify on its folder (or, where there is none to be had,
// a look once a tick) tells when it may name another file; when it no
// longer names the FIFO that was opened, that one is let go, and the next
// FIFO that PATH names is opened. The line at exit says when control was
// lost and whether it came back.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/core/key_decoder.hpp"
#include "platform/core/option_words.hpp"
#include "platform/core/start_rate.hpp"
#include "platform/posix/keys_from_elsewhere.hpp"

#include "platform/posix/clock.hpp"
#include "platform/posix/standard_fds.hpp"

// ---- --speed --------------------------------------------------------------------
static bool rate_chosen = false;
static std::string_view chosen_rate;  // in argv, for the message of a second --speed
static uint8_t press_key = 0;         // '+' or '-'
static int presses_left = 0;
static bool presses_released = false;  // the main loop has begun: the presses are keys now

// ---- --control ------------------------------------------------------------------
static bool path_chosen = false;
static std::string_view path;  // in argv, NUL after it
static int control_fd = -1;
static dev_t fifo_device = 0;  // the FIFO opened: what PATH must still name
static ino_t fifo_inode = 0;

// The pace: bytes left to the tick `budget_tick`; whether a generator step
// (or a wait for a key) came since the last read; whether that read took all
// it asked for, so that more may wait in the FIFO.
static int32_t budget_tick = -1;
static int budget_left = 0;
static bool step_since_read = true;
static bool more_may_wait = false;
static constexpr int KEY_BYTES_PER_TICK = KEY_FIFO_CAPACITY / 2;  // what an empty decoder takes: 128

// Following PATH: inotify on its folders, and an epoll set of the FIFO and
// the inotify fd, so that the wait watches both through one row.
static int watch_fd = -1;
static int both_fd = -1;
static int32_t path_looked_at = -1;  // without inotify, the tick PATH was last looked at

// What the line at exit tells.
static int times_lost = 0;
static int64_t first_lost_ns = 0, last_lost_ns = 0, back_ns = -1;
static char first_reason[96];
static uint64_t bytes_left_unread = 0;  // in the FIFOs let go
static bool listening = true;  // a FIFO is open: after the last loss one came back

// ---- Messages -------------------------------------------------------------------

[[noreturn]] static void refuse(const char* name, std::string_view value, const char* reason) {
    message_start_option(name, value);
    message_add(reason);
    say(message());
    _exit(2);
}

// ---- Choosing and checking, before the program runs -------------------------------

void control_choose_speed(std::string_view rate) {
    if (rate_chosen) refuse_second_option("speed", rate, chosen_rate);
    rate_chosen = true;
    chosen_rate = rate;
    const StartPresses presses = start_presses(rate);
    if (presses.fault != RateFault::NONE) refuse("speed", rate, rate_fault_reason(presses.fault));
    press_key = uint8_t(presses.key);
    presses_left = presses.count;
}

void control_choose_path(std::string_view chosen) {
    if (path_chosen) refuse_second_option("control", chosen, path);
    path_chosen = true;
    path = chosen;
}

// The file a word of --control or --pulses names, "-" being standard input
// or output; false when there is none (yet).
static bool file_named(std::string_view word, int standard_fd, struct stat& file) {
    if (word.empty()) return false;
    if (word == "-") return fstat(standard_fd, &file) == 0;
    return stat(word.data(), &file) == 0;
}

void control_check_apart_from(std::string_view pulses_path) {
    if (!path_chosen) return;
    struct stat keys, pulses;
    if (!file_named(path, STDIN_FILENO, keys) || !file_named(pulses_path, STDOUT_FILENO, pulses))
        return;
    if (keys.st_dev != pulses.st_dev || keys.st_ino != pulses.st_ino) return;
    // A terminal or a device: the checks of each option have a better word for it.
    if (S_ISCHR(keys.st_mode)) return;
    message_start_option("control", path);
    message_add("the same file as --pulses=");
    char shown[65];
    printable_word(pulses_path, shown, sizeof shown);
    message_add(shown);
    message_add(": the keys and the pulses need a FIFO each");
    say(message());
    _exit(2);
}

static void note_fifo(const struct stat& opened) {
    fifo_device = opened.st_dev;
    fifo_inode = opened.st_ino;
}

// Standard input is shared with whoever started us, so its flags are not
// ours to change: a description of our own of the same pipe or FIFO is read.
static void open_standard_input() {
    struct stat in;
    if (fstat(STDIN_FILENO, &in) != 0) refuse("control", path, std::strerror(errno));
    if (isatty(STDIN_FILENO))
        refuse("control", path, "standard input is a terminal, not a pipe or a FIFO");
    if (!S_ISFIFO(in.st_mode)) refuse("control", path, "standard input is not a pipe or a FIFO");
    control_fd = open("/proc/self/fd/0", O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (control_fd < 0) refuse("control", path, std::strerror(errno));
}

// PATH's folder as written ("." for a bare name), into `folder`; false when too long.
static bool folder_of(const char* file, char (&folder)[PATH_MAX]) {
    const char* slash = std::strrchr(file, '/');
    if (slash == nullptr) {
        std::strcpy(folder, ".");
        return true;
    }
    const size_t length = slash == file ? 1 : size_t(slash - file);
    if (length >= sizeof folder) return false;
    std::memcpy(folder, file, length);
    folder[length] = '\0';
    return true;
}

static constexpr uint32_t FOLDER_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                          IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Inotify on PATH's folder, and on the folder of the file it leads to when
// that is elsewhere (a symbolic link); without it (no inotify to be had),
// PATH is looked at once a tick.
static void watch_path() {
    watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_fd < 0) return;
    char folder[PATH_MAX];
    char resolved[PATH_MAX];
    bool watched = folder_of(path.data(), folder) && inotify_add_watch(watch_fd, folder, FOLDER_EVENTS) >= 0;
    if (watched && realpath(path.data(), resolved) != nullptr && folder_of(resolved, folder))
        watched = inotify_add_watch(watch_fd, folder, FOLDER_EVENTS) >= 0;
    both_fd = watched ? epoll_create1(EPOLL_CLOEXEC) : -1;
    epoll_event event{};
    event.events = EPOLLIN;
    if (both_fd >= 0 && epoll_ctl(both_fd, EPOLL_CTL_ADD, watch_fd, &event) == 0 &&
        epoll_ctl(both_fd, EPOLL_CTL_ADD, control_fd, &event) == 0)
        return;
    if (both_fd >= 0) close(both_fd);
    close(watch_fd);
    both_fd = watch_fd = -1;
}

void control_check() {
    if (!path_chosen) return;
    if (path.empty()) refuse("control", path, "no path given");
    if (path == "-") {
        open_standard_input();
        return;
    }
    // Looked at before it is opened: opening a device may do something.
    struct stat file;
    if (stat(path.data(), &file) != 0) refuse("control", path, std::strerror(errno));
    if (!S_ISFIFO(file.st_mode)) refuse("control", path, "not a FIFO (mkfifo makes one)");
    control_fd = open(path.data(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (control_fd < 0) refuse("control", path, std::strerror(errno));
    struct stat opened;
    if (fstat(control_fd, &opened) != 0 || !S_ISFIFO(opened.st_mode))
        refuse("control", path, "not a FIFO (mkfifo makes one)");  // replaced in between
    note_fifo(opened);
    watch_path();
}

// ---- The presses ---------------------------------------------------------------

void control_release_presses() { presses_released = true; }

bool control_press_waiting() { return presses_released && presses_left > 0; }

uint8_t control_take_press() {
    if (!control_press_waiting()) return 0;
    --presses_left;
    return press_key;
}

// ---- Following PATH ---------------------------------------------------------------

static void let_go(const char* reason) {
    if (both_fd >= 0 && control_fd >= 0) epoll_ctl(both_fd, EPOLL_CTL_DEL, control_fd, nullptr);
    int unread = 0;
    if (control_fd >= 0 && ioctl(control_fd, FIONREAD, &unread) == 0 && unread > 0)
        bytes_left_unread += uint64_t(unread);
    if (control_fd >= 0) close(control_fd);
    control_fd = -1;
    more_may_wait = false;
    listening = false;
    last_lost_ns = clock_ns();
    if (times_lost++ == 0) {
        first_lost_ns = last_lost_ns;
        std::strncpy(first_reason, reason, sizeof first_reason - 1);
    }
}

static const char* kind_of(const struct stat& file) {
    if (S_ISFIFO(file.st_mode)) return "PATH names another FIFO";
    if (S_ISREG(file.st_mode)) return "PATH names a regular file";
    if (S_ISDIR(file.st_mode)) return "PATH names a folder";
    return "PATH names a file that is no FIFO";
}

// Opens the FIFO that PATH names now, if it is one and it opens; the same
// look as at the start, so that what is opened is what was looked at.
static void open_again() {
    struct stat file, opened;
    if (stat(path.data(), &file) != 0 || !S_ISFIFO(file.st_mode)) return;
    const int fd = open(path.data(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    if (fstat(fd, &opened) != 0 || opened.st_dev != file.st_dev || opened.st_ino != file.st_ino) {
        close(fd);
        return;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    if (both_fd >= 0) epoll_ctl(both_fd, EPOLL_CTL_ADD, fd, &event);
    control_fd = fd;
    note_fifo(opened);
    listening = true;
    back_ns = clock_ns();
    step_since_read = true;
}

// Does PATH still name the FIFO that is open? If not, that one is let go
// and the one PATH names now, if any, is opened.
static void look_at_path() {
    struct stat file;
    const bool named = stat(path.data(), &file) == 0;
    if (control_fd >= 0) {
        if (named && file.st_dev == fifo_device && file.st_ino == fifo_inode) return;
        let_go(named ? kind_of(file) : errno == ENOENT ? "PATH was removed" : std::strerror(errno));
    }
    open_again();
}

static bool path_followed() { return path_chosen && path != "-"; }

void control_after_wait(short revents) {
    if (!path_followed()) return;
    if (watch_fd < 0) {
        // No inotify: once a tick.
        const int32_t tick = clock_tick_now();
        if (tick == path_looked_at) return;
        path_looked_at = tick;
        look_at_path();
        return;
    }
    if (revents == 0) return;
    // What the events say does not matter: after any of them PATH is looked at.
    alignas(inotify_event) char events[4096];
    bool any = false;
    while (read(watch_fd, events, sizeof events) > 0) any = true;
    if (any) look_at_path();
}

// ---- The FIFO --------------------------------------------------------------------

// Bytes may be read now: a generator step came since the last read, and the
// tick has room left.
static bool may_read(int32_t tick) {
    if (!step_since_read) return false;
    return tick != budget_tick || budget_left > 0;
}

bool control_holds_back() { return control_fd >= 0 && more_may_wait && !may_read(clock_tick_now()); }

bool control_looks_once_a_tick() { return (path_followed() && watch_fd < 0) || control_holds_back(); }

pollfd control_poll_entry() {
    const bool readable = control_fd >= 0 && may_read(clock_tick_now());
    if (watch_fd >= 0) return {readable ? both_fd : watch_fd, POLLIN, 0};
    return {readable ? control_fd : -1, POLLIN, 0};
}

void control_let_read() { step_since_read = true; }

size_t control_read_keys(uint8_t* bytes, size_t room) {
    if (control_fd < 0 || room == 0) return 0;
    const int32_t tick = clock_tick_now();
    if (!may_read(tick)) return 0;
    if (tick != budget_tick) {
        budget_tick = tick;
        budget_left = KEY_BYTES_PER_TICK;
    }
    const size_t wanted = room < size_t(budget_left) ? room : size_t(budget_left);
    const ssize_t count = read(control_fd, bytes, wanted);
    if (count > 0) {
        budget_left -= int(count);
        step_since_read = false;
        more_may_wait = size_t(count) == wanted;
        return size_t(count);
    }
    more_may_wait = false;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    // End of file cannot come while we hold a writer; should it, or an error,
    // come all the same, the keyboard goes on alone rather than poll a dead fd.
    let_go(count == 0 ? "end of file" : std::strerror(errno));
    return 0;
}

// ---- The line at exit --------------------------------------------------------------

// Seconds since start-up, to the millisecond: "12.345 s".
static void add_seconds(int64_t ns) {
    const int64_t ms = ns / 1000000;
    message_add_number(uint64_t(ms / 1000));
    message_add(".");
    const int64_t fraction = ms % 1000;
    if (fraction < 100) message_add("0");
    if (fraction < 10) message_add("0");
    message_add_number(uint64_t(fraction));
    message_add(" s");
}

void control_finish() {
    if (times_lost == 0) return;
    message_start_option("control", path);
    message_add("control was lost at ");
    add_seconds(first_lost_ns);
    message_add(" (");
    message_add(first_reason);
    message_add(")");
    if (times_lost > 1) {
        message_add(", ");
        message_add_number(uint64_t(times_lost));
        message_add(" times in all, the last at ");
        add_seconds(last_lost_ns);
    }
    if (bytes_left_unread > 0) {
        message_add(", ");
        message_add_number(bytes_left_unread);
        message_add(" bytes left unread");
    }
    if (listening) {
        message_add("; it came back at ");
        add_seconds(back_ns);
    } else {
        message_add(back_ns >= 0 ? "; it did not come back after that" : "; it did not come back");
    }
    say_without_waiting(message());
}

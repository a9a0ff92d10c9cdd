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

// The state of keys from elsewhere, each field with what it means.
static struct {
    // --speed
    bool rate_chosen = false;
    std::string_view chosen_rate;  // in argv, for the message of a second --speed
    uint8_t press_key = 0;         // '+' or '-'
    int presses_left = 0;
    bool presses_released = false;  // the main loop has begun: the presses are keys now

    // --control
    bool path_chosen = false;
    std::string_view path;  // in argv, NUL after it
    int control_fd = -1;
    dev_t fifo_device = 0;  // the FIFO opened: what PATH must still name
    ino_t fifo_inode = 0;

    // The pace: bytes left to the tick `budget_tick`; whether a generator step
    // (or a wait for a key) came since the last read; whether that read took all
    // it asked for, so that more may wait in the FIFO.
    int32_t budget_tick = -1;
    int budget_left = 0;
    bool step_since_read = true;
    bool more_may_wait = false;

    // Following PATH: inotify on its folders, and an epoll set of the FIFO and
    // the inotify fd, so that the wait watches both through one row.
    int watch_fd = -1;
    int both_fd = -1;
    int32_t path_looked_at = -1;  // without inotify, the tick PATH was last looked at

    // What the line at exit tells.
    int times_lost = 0;
    int64_t first_lost_ns = 0, last_lost_ns = 0, back_ns = -1;
    char first_reason[96];
    uint64_t bytes_left_unread = 0;  // in the FIFOs let go
    bool listening = true;  // a FIFO is open: after the last loss one came back
} keys;

static constexpr int KEY_BYTES_PER_TICK = KEY_FIFO_CAPACITY / 2;  // what an empty decoder takes: 128

// ---- Messages -------------------------------------------------------------------

[[noreturn]] static void refuse(const char* name, std::string_view value, const char* reason) {
    message_start_option(name, value);
    message_add(reason);
    say(message());
    _exit(2);
}

// ---- Choosing and checking, before the program runs -------------------------------

void control_choose_speed(std::string_view rate) {
    if (keys.rate_chosen) refuse_second_option("speed", rate, keys.chosen_rate);
    keys.rate_chosen = true;
    keys.chosen_rate = rate;
    const StartPresses presses = start_presses(rate);
    if (presses.fault != RateFault::NONE) refuse("speed", rate, rate_fault_reason(presses.fault));
    keys.press_key = uint8_t(presses.key);
    keys.presses_left = presses.count;
}

void control_choose_path(std::string_view chosen) {
    if (keys.path_chosen) refuse_second_option("control", chosen, keys.path);
    keys.path_chosen = true;
    keys.path = chosen;
}

// The file a word of --control or --pulses names, "-" being standard input
// or output; false when there is none (yet).
static bool file_named(std::string_view word, int standard_fd, struct stat& file) {
    if (word.empty()) return false;
    if (word == "-") return fstat(standard_fd, &file) == 0;
    return stat(word.data(), &file) == 0;
}

void control_check_apart_from(std::string_view pulses_path) {
    if (!keys.path_chosen) return;
    struct stat control, pulses;
    if (!file_named(keys.path, STDIN_FILENO, control) || !file_named(pulses_path, STDOUT_FILENO, pulses))
        return;
    if (control.st_dev != pulses.st_dev || control.st_ino != pulses.st_ino) return;
    // A terminal or a device: the checks of each option have a better word for it.
    if (S_ISCHR(control.st_mode)) return;
    message_start_option("control", keys.path);
    message_add("the same file as --pulses=");
    char shown[65];
    printable_word(pulses_path, shown, sizeof shown);
    message_add(shown);
    message_add(": the keys and the pulses need a FIFO each");
    say(message());
    _exit(2);
}

static void note_fifo(const struct stat& opened) {
    keys.fifo_device = opened.st_dev;
    keys.fifo_inode = opened.st_ino;
}

// Standard input is shared with whoever started us, so its flags are not
// ours to change: a description of our own of the same pipe or FIFO is read.
static void open_standard_input() {
    struct stat in;
    if (fstat(STDIN_FILENO, &in) != 0) refuse("control", keys.path, std::strerror(errno));
    if (isatty(STDIN_FILENO))
        refuse("control", keys.path, "standard input is a terminal, not a pipe or a FIFO");
    if (!S_ISFIFO(in.st_mode)) refuse("control", keys.path, "standard input is not a pipe or a FIFO");
    keys.control_fd = open("/proc/self/fd/0", O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (keys.control_fd < 0) refuse("control", keys.path, std::strerror(errno));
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
    keys.watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (keys.watch_fd < 0) return;
    char folder[PATH_MAX];
    char resolved[PATH_MAX];
    bool watched = folder_of(keys.path.data(), folder) && inotify_add_watch(keys.watch_fd, folder, FOLDER_EVENTS) >= 0;
    if (watched && realpath(keys.path.data(), resolved) != nullptr && folder_of(resolved, folder))
        watched = inotify_add_watch(keys.watch_fd, folder, FOLDER_EVENTS) >= 0;
    keys.both_fd = watched ? epoll_create1(EPOLL_CLOEXEC) : -1;
    epoll_event event{};
    event.events = EPOLLIN;
    if (keys.both_fd >= 0 && epoll_ctl(keys.both_fd, EPOLL_CTL_ADD, keys.watch_fd, &event) == 0 &&
        epoll_ctl(keys.both_fd, EPOLL_CTL_ADD, keys.control_fd, &event) == 0)
        return;
    if (keys.both_fd >= 0) close(keys.both_fd);
    close(keys.watch_fd);
    keys.both_fd = keys.watch_fd = -1;
}

void control_check() {
    if (!keys.path_chosen) return;
    if (keys.path.empty()) refuse("control", keys.path, "no path given");
    if (keys.path == "-") {
        open_standard_input();
        return;
    }
    // Looked at before it is opened: opening a device may do something.
    struct stat file;
    if (stat(keys.path.data(), &file) != 0) refuse("control", keys.path, std::strerror(errno));
    if (!S_ISFIFO(file.st_mode)) refuse("control", keys.path, "not a FIFO (mkfifo makes one)");
    keys.control_fd = open(keys.path.data(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (keys.control_fd < 0) refuse("control", keys.path, std::strerror(errno));
    struct stat opened;
    if (fstat(keys.control_fd, &opened) != 0 || !S_ISFIFO(opened.st_mode))
        refuse("control", keys.path, "not a FIFO (mkfifo makes one)");  // replaced in between
    note_fifo(opened);
    watch_path();
}

// ---- The presses ---------------------------------------------------------------

void control_release_presses() { keys.presses_released = true; }

bool control_press_waiting() { return keys.presses_released && keys.presses_left > 0; }

uint8_t control_take_press() {
    if (!control_press_waiting()) return 0;
    --keys.presses_left;
    return keys.press_key;
}

// ---- Following PATH ---------------------------------------------------------------

static void let_go(const char* reason) {
    if (keys.both_fd >= 0 && keys.control_fd >= 0) epoll_ctl(keys.both_fd, EPOLL_CTL_DEL, keys.control_fd, nullptr);
    int unread = 0;
    if (keys.control_fd >= 0 && ioctl(keys.control_fd, FIONREAD, &unread) == 0 && unread > 0)
        keys.bytes_left_unread += uint64_t(unread);
    if (keys.control_fd >= 0) close(keys.control_fd);
    keys.control_fd = -1;
    keys.more_may_wait = false;
    keys.listening = false;
    keys.last_lost_ns = clock_ns();
    if (keys.times_lost++ == 0) {
        keys.first_lost_ns = keys.last_lost_ns;
        std::strncpy(keys.first_reason, reason, sizeof keys.first_reason - 1);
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
    if (stat(keys.path.data(), &file) != 0 || !S_ISFIFO(file.st_mode)) return;
    const int fd = open(keys.path.data(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    if (fstat(fd, &opened) != 0 || opened.st_dev != file.st_dev || opened.st_ino != file.st_ino) {
        close(fd);
        return;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    if (keys.both_fd >= 0) epoll_ctl(keys.both_fd, EPOLL_CTL_ADD, fd, &event);
    keys.control_fd = fd;
    note_fifo(opened);
    keys.listening = true;
    keys.back_ns = clock_ns();
    keys.step_since_read = true;
}

// Does PATH still name the FIFO that is open? If not, that one is let go
// and the one PATH names now, if any, is opened.
static void look_at_path() {
    struct stat file;
    const bool named = stat(keys.path.data(), &file) == 0;
    if (keys.control_fd >= 0) {
        if (named && file.st_dev == keys.fifo_device && file.st_ino == keys.fifo_inode) return;
        let_go(named ? kind_of(file) : errno == ENOENT ? "PATH was removed" : std::strerror(errno));
    }
    open_again();
}

static bool path_followed() { return keys.path_chosen && keys.path != "-"; }

void control_after_wait(short revents) {
    if (!path_followed()) return;
    if (keys.watch_fd < 0) {
        // No inotify: once a tick.
        const int32_t tick = clock_tick_now();
        if (tick == keys.path_looked_at) return;
        keys.path_looked_at = tick;
        look_at_path();
        return;
    }
    if (revents == 0) return;
    // What the events say does not matter: after any of them PATH is looked at.
    alignas(inotify_event) char events[4096];
    bool any = false;
    while (read(keys.watch_fd, events, sizeof events) > 0) any = true;
    if (any) look_at_path();
}

// ---- The FIFO --------------------------------------------------------------------

// Bytes may be read now: a generator step came since the last read, and the
// tick has room left.
static bool may_read(int32_t tick) {
    if (!keys.step_since_read) return false;
    return tick != keys.budget_tick || keys.budget_left > 0;
}

bool control_holds_back() { return keys.control_fd >= 0 && keys.more_may_wait && !may_read(clock_tick_now()); }

bool control_looks_once_a_tick() { return (path_followed() && keys.watch_fd < 0) || control_holds_back(); }

pollfd control_poll_entry() {
    const bool readable = keys.control_fd >= 0 && may_read(clock_tick_now());
    if (keys.watch_fd >= 0) return {readable ? keys.both_fd : keys.watch_fd, POLLIN, 0};
    return {readable ? keys.control_fd : -1, POLLIN, 0};
}

void control_let_read() { keys.step_since_read = true; }

size_t control_read_keys(uint8_t* bytes, size_t room) {
    if (keys.control_fd < 0 || room == 0) return 0;
    const int32_t tick = clock_tick_now();
    if (!may_read(tick)) return 0;
    if (tick != keys.budget_tick) {
        keys.budget_tick = tick;
        keys.budget_left = KEY_BYTES_PER_TICK;
    }
    const size_t wanted = room < size_t(keys.budget_left) ? room : size_t(keys.budget_left);
    const ssize_t count = read(keys.control_fd, bytes, wanted);
    if (count > 0) {
        keys.budget_left -= int(count);
        keys.step_since_read = false;
        keys.more_may_wait = size_t(count) == wanted;
        return size_t(count);
    }
    keys.more_may_wait = false;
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
    if (keys.times_lost == 0) return;
    message_start_option("control", keys.path);
    message_add("control was lost at ");
    add_seconds(keys.first_lost_ns);
    message_add(" (");
    message_add(keys.first_reason);
    message_add(")");
    if (keys.times_lost > 1) {
        message_add(", ");
        message_add_number(uint64_t(keys.times_lost));
        message_add(" times in all, the last at ");
        add_seconds(keys.last_lost_ns);
    }
    if (keys.bytes_left_unread > 0) {
        message_add(", ");
        message_add_number(keys.bytes_left_unread);
        message_add(" bytes left unread");
    }
    if (keys.listening) {
        message_add("; it came back at ");
        add_seconds(keys.back_ns);
    } else {
        message_add(keys.back_ns >= 0 ? "; it did not come back after that" : "; it did not come back");
    }
    say_without_waiting(message());
}

// Loaded into the program with LD_PRELOAD: the faults that the pulse stream
// and the terminal meet only rarely, each asked for by an environment
// variable and brought about at the instant that matters. Nothing else is
// changed. "The stream" is the file that FAULT_STREAM names as the program
// starts (a path, or "-" for whatever fd 1 is), told by device and inode
// whatever descriptor the program writes it through.
//
//   FAULT_LOG=PATH          what the shim did, one word a line, for the test
//                           to see that the fault happened where it should
//   FAULT_EINTR=1           every other write, writev or sendmsg to the
//                           stream fails with EINTR and writes nothing
//   FAULT_TEAR=TRIGGER      once the file TRIGGER exists, the next write to
//                           the stream takes only part of its first line;
//                           after it the stream takes nothing (EAGAIN) until
//   FAULT_RELEASE=gone      a FIFO's reader has gone (the real call then
//                           fails with EPIPE), or
//   FAULT_RELEASE=exit+MS   MS ms after the program's first poll of the
//                           stream with a timeout (its last wait for room at
//                           a way out); without FAULT_RELEASE, never
//   FAULT_REFUSE_OPEN=PATH  open(PATH) fails with EACCES
//   FAULT_CREATE=PATH       just after the program's faccessat (the check of
//                           the folder a new file is to be made in), a file
//                           holding "someone else's\n" appears at PATH, or
//   FAULT_CREATE_LINK=TO    a symbolic link to TO
//   FAULT_SWAP_IN=OTHER     just before the program's second open of the
//                           stream's path, OTHER is renamed over it; with
//   FAULT_SWAP_FIRST=PATH   just before the program's first open of PATH
//                           (one looked at just before, such as --control's)
//   FAULT_TTOU=TRIGGER      while the file TRIGGER exists, the terminal is
//                           another job's, TOSTOP set: tcgetpgrp names
//                           another group, and a write to a terminal raises
//                           SIGTTOU and fails with EINTR
//   FAULT_SLOW=TRIGGER      while the file TRIGGER exists, each reading of
//                           the monotonic clock takes 60 ms more (it spins
//                           first), longer than a tick: the loop is behind
//                           its ticks at every look, and never waits
//   FAULT_TTY_HOLD=TRIGGER  once the file TRIGGER exists, the terminal takes
//                           nothing (a write of it fails with EAGAIN, and the
//                           wait's poll never finds it with room) until the
//                           program's first poll of it with a timeout (a way
//                           out's wait for room), which finds no room; from
//                           then on it takes everything
//   FAULT_WRITE_TIMES=PATH  the time of each write to the stream, in ns since
//                           the program's first reading of CLOCK_MONOTONIC
//                           (its tick 0), one a line
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using Write = ssize_t (*)(int, const void*, size_t);
using Writev = ssize_t (*)(int, const iovec*, int);
using Sendmsg = ssize_t (*)(int, const msghdr*, int);
using Open = int (*)(const char*, int, ...);
using Poll = int (*)(pollfd*, nfds_t, int);
using Ppoll = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);
using Faccessat = int (*)(int, const char*, int, int);
using ClockGettime = int (*)(clockid_t, timespec*);

Write real_write() {
    static const Write f = real<Write>("write");
    return f;
}

const char* env(const char* name) {
    const char* value = getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

bool exists(const char* path) {
    struct stat file;
    return path != nullptr && stat(path, &file) == 0;
}

int64_t now_ns() {
    static const ClockGettime clock = real<ClockGettime>("clock_gettime");
    timespec now;
    clock(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void append_to(const char* path, const char* text) {
    if (path == nullptr) return;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!real_write()(fd, text, strlen(text));
    close(fd);
}

// At most a few lines of each word: a fault in a loop would fill the disk.
void log_word(const char* word) {
    static char last[32];
    static int repeats = 0;
    if (strcmp(last, word) == 0) {
        if (++repeats > 8) return;
    } else {
        snprintf(last, sizeof last, "%s", word);
        repeats = 0;
    }
    char line[40];
    snprintf(line, sizeof line, "%s\n", word);
    append_to(env("FAULT_LOG"), line);
}

struct Identity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
};

Identity stream;
bool stream_faults_ready = false;  // the environment may be read

__attribute__((constructor)) void note_the_stream() {
    stream_faults_ready = true;
    const char* path = env("FAULT_STREAM");
    if (path == nullptr) return;
    struct stat file;
    const int result = strcmp(path, "-") == 0 ? fstat(STDOUT_FILENO, &file) : stat(path, &file);
    if (result != 0) return;
    stream = {true, file.st_dev, file.st_ino};
}

bool is_stream(int fd) {
    struct stat file;
    return stream.known && fstat(fd, &file) == 0 && file.st_dev == stream.device && file.st_ino == stream.inode;
}

// ---- The time of each write ---------------------------------------------------------

int64_t tick_zero_ns = -1;

void note_write_time() {
    const char* path = env("FAULT_WRITE_TIMES");
    if (path == nullptr || tick_zero_ns < 0) return;
    char line[32];
    snprintf(line, sizeof line, "%lld\n", (long long)(now_ns() - tick_zero_ns));
    append_to(path, line);
}

// ---- What a write to the stream meets --------------------------------------------

enum class Tear { NOT_YET, HELD, RELEASED };
Tear tear = Tear::NOT_YET;
int64_t exit_poll_ns = -1;  // the program's first poll of the stream with a timeout

bool released(int fd) {
    const char* release = env("FAULT_RELEASE");
    if (release == nullptr) return false;
    if (strcmp(release, "gone") == 0) {
        pollfd state{fd, POLLOUT, 0};
        return real<Poll>("poll")(&state, 1, 0) > 0 && (state.revents & POLLERR);
    }
    if (strncmp(release, "exit+", 5) == 0)
        return exit_poll_ns >= 0 && now_ns() - exit_poll_ns >= int64_t(atoi(release + 5)) * 1000000;
    return false;
}

// FAULT_TTY_HOLD: the terminal taking nothing, from the trigger on.
enum class Hold { NOT_YET, HELD, RELEASED };
Hold tty_hold = Hold::NOT_YET;

bool tty_held(int fd) {
    if (tty_hold == Hold::RELEASED || !isatty(fd)) return false;
    if (tty_hold == Hold::NOT_YET) {
        if (!exists(env("FAULT_TTY_HOLD"))) return false;
        tty_hold = Hold::HELD;
        log_word("tty-held");
    }
    return true;
}

// What happens instead of the real call: a result, or -2 for "make the real call".
ssize_t instead_of_write(int fd, const iovec* parts, int count, bool* shortened, iovec* part) {
    *shortened = false;
    if (!is_stream(fd)) return -2;
    note_write_time();
    if (env("FAULT_EINTR") != nullptr) {
        static bool interrupt = false;
        interrupt = !interrupt;
        if (interrupt) {
            errno = EINTR;
            return -1;
        }
    }
    if (tear == Tear::NOT_YET && exists(env("FAULT_TEAR"))) {
        // The first line, or as much of it as the first part holds: half of it.
        if (count < 1 || parts[0].iov_len < 2) return -2;
        const char* bytes = static_cast<const char*>(parts[0].iov_base);
        const void* end = memchr(bytes, '\n', parts[0].iov_len);
        const size_t line = end ? size_t(static_cast<const char*>(end) - bytes) : parts[0].iov_len;
        if (line < 2) return -2;
        tear = Tear::HELD;
        *shortened = true;
        *part = {parts[0].iov_base, line / 2};
        log_word("torn");
        return -2;
    }
    if (tear == Tear::HELD) {
        if (!released(fd)) {
            errno = EAGAIN;
            return -1;
        }
        tear = Tear::RELEASED;
        log_word("released");
    }
    return -2;
}

}  // namespace

extern "C" ssize_t writev(int fd, const iovec* parts, int count) {
    static const Writev call = real<Writev>("writev");
    bool shortened;
    iovec part;
    const ssize_t result = instead_of_write(fd, parts, count, &shortened, &part);
    if (result == -1 && errno == EINTR) log_word("eintr-writev");
    if (result != -2) return result;
    return shortened ? call(fd, &part, 1) : call(fd, parts, count);
}

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
    static const Sendmsg call = real<Sendmsg>("sendmsg");
    bool shortened;
    iovec part;
    const ssize_t result = instead_of_write(fd, message->msg_iov, int(message->msg_iovlen), &shortened, &part);
    if (result == -1 && errno == EINTR) log_word("eintr-sendmsg");
    if (result != -2) return result;
    if (!shortened) return call(fd, message, flags);
    msghdr shorter = *message;
    shorter.msg_iov = &part;
    shorter.msg_iovlen = 1;
    return call(fd, &shorter, flags);
}

extern "C" ssize_t write(int fd, const void* bytes, size_t length) {
    const iovec whole{const_cast<void*>(bytes), length};
    bool shortened;
    iovec part;
    const ssize_t result = instead_of_write(fd, &whole, 1, &shortened, &part);
    if (result == -1 && errno == EINTR) log_word("eintr-write");
    if (result != -2) return result;
    if (shortened) return real_write()(fd, part.iov_base, part.iov_len);
    if (tty_held(fd)) {
        errno = EAGAIN;
        return -1;
    }
    if (exists(env("FAULT_TTOU")) && isatty(fd)) {
        log_word("ttou");
        raise(SIGTTOU);
        errno = EINTR;
        return -1;
    }
    return real_write()(fd, bytes, length);
}

extern "C" int poll(pollfd* fds, nfds_t count, int timeout) {
    static const Poll call = real<Poll>("poll");
    if (timeout > 0 && exit_poll_ns < 0) {
        for (nfds_t i = 0; i < count; ++i)
            if (fds[i].fd >= 0 && is_stream(fds[i].fd)) exit_poll_ns = now_ns();
    }
    if (timeout > 0 && count == 1 && (fds[0].events & POLLOUT) && tty_held(fds[0].fd)) {
        call(nullptr, 0, timeout);  // no room all the while
        fds[0].revents = 0;
        tty_hold = Hold::RELEASED;
        log_word("tty-released");
        return 0;
    }
    return call(fds, count, timeout);
}

// The wait: a held terminal is never found with room.
extern "C" int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    static const Ppoll call = real<Ppoll>("ppoll");
    int held_fds[64];
    const nfds_t looked = count < 64 ? count : 64;
    for (nfds_t i = 0; i < looked; ++i) {
        held_fds[i] = -1;
        if (fds[i].fd >= 0 && (fds[i].events & POLLOUT) && tty_held(fds[i].fd)) {
            held_fds[i] = fds[i].fd;
            fds[i].fd = -1;
        }
    }
    const int result = call(fds, count, timeout, mask);
    for (nfds_t i = 0; i < looked; ++i) {
        if (held_fds[i] < 0) continue;
        fds[i].fd = held_fds[i];
        fds[i].revents = 0;
    }
    return result;
}

extern "C" int open(const char* path, int flags, ...) {
    static const Open call = real<Open>("open");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list rest;
        va_start(rest, flags);
        mode = mode_t(va_arg(rest, int));
        va_end(rest);
    }
    const char* refused = env("FAULT_REFUSE_OPEN");
    if (refused != nullptr && strcmp(path, refused) == 0) {
        log_word("refused-open");
        errno = EACCES;
        return -1;
    }
    const char* stream_path = env("FAULT_STREAM");
    const char* other = env("FAULT_SWAP_IN");
    if (other != nullptr && stream_path != nullptr && strcmp(path, stream_path) == 0) {
        static int opens = 0;
        if (++opens == 2 && rename(other, path) == 0) log_word("swapped");
    }
    const char* first = env("FAULT_SWAP_FIRST");
    if (other != nullptr && first != nullptr && strcmp(path, first) == 0) {
        static bool swapped = false;
        if (!swapped && rename(other, path) == 0) log_word("swapped");
        swapped = true;
    }
    return call(path, flags, mode);
}

extern "C" int faccessat(int folder, const char* path, int mode, int flags) {
    static const Faccessat call = real<Faccessat>("faccessat");
    const int result = call(folder, path, mode, flags);
    const char* created = env("FAULT_CREATE");
    static bool done = false;
    if (created != nullptr && !done) {
        done = true;
        const char* target = env("FAULT_CREATE_LINK");
        if (target != nullptr) {
            if (symlink(target, created) == 0) log_word("linked");
        } else {
            const int fd = open(created, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) {
                (void)!real_write()(fd, "someone else's\n", 15);
                close(fd);
                log_word("created");
            }
        }
    }
    return result;
}

extern "C" pid_t tcgetpgrp(int fd) {
    static const auto call = real<pid_t (*)(int)>("tcgetpgrp");
    const pid_t owner = call(fd);
    if (owner > 0 && exists(env("FAULT_TTOU"))) return owner == 1 ? 2 : 1;
    return owner;
}

// Spins for `ns` on the clock's own system call (the program's call comes through here).
static void spin(int64_t ns) {
    timespec start, now;
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &start);
    do {
        syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    } while ((now.tv_sec - start.tv_sec) * 1000000000 + (now.tv_nsec - start.tv_nsec) < ns);
}

extern "C" int clock_gettime(clockid_t clock, timespec* now) {
    static const ClockGettime call = real<ClockGettime>("clock_gettime");
    static const char* slow = nullptr;
    static bool looked = false;
    if (!looked && stream_faults_ready) {
        looked = true;
        slow = env("FAULT_SLOW");
    }
    struct stat trigger;
    if (clock == CLOCK_MONOTONIC && slow != nullptr && stat(slow, &trigger) == 0) spin(60000000);
    const int result = call(clock, now);
    if (clock == CLOCK_MONOTONIC && result == 0 && tick_zero_ns < 0)
        tick_zero_ns = int64_t(now->tv_sec) * 1000000000 + now->tv_nsec;
    return result;
}

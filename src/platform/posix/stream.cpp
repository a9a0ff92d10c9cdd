// The pulse stream of --pulses=PATH: one line for every pulse, written
// without ever waiting for the reader. What the reader has not taken yet
// waits in a ring of 1 MiB; a line that finds the ring full is left out (the
// numbers in the stream show the gap), and so is every line once a pipe's
// reader has gone or a write failed; a FIFO's reader may come back, and the
// lines wait for the next one. The line at exit counts what was left out.
// PATH is checked before the terminal is touched, but created or emptied
// only once the program runs, and nothing but what was checked is written.
// Without the option every routine here returns at once. The system calls
// are made here; the books (the lines not yet written, their numbers, what
// was left out and why, the line at exit) are kept by core/stream_book.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/core/byte_ring.hpp"
#include "platform/core/option_words.hpp"
#include "platform/core/stream_book.hpp"
#include "platform/posix/stream.hpp"

#include "platform/posix/clock.hpp"
#include "platform/posix/standard_fds.hpp"

enum class Stream {
    NONE,       // no --pulses: a pulse is only counted
    NO_READER,  // a FIFO that no reader has open: the lines wait in the ring
    OPEN,
    ENDED,      // a pipe's reader went away or a write failed: lines are numbered, not written
};

// What PATH turned out to be at the check, and so how it is written.
enum class Target {
    NEW_FILE,  // nothing there: created once the program runs
    FILE,      // a regular file: emptied once the program runs, written as it is
    FIFO,      // reopened by name whenever a reader comes, if it is still the one checked
    PIPE,      // "-" on a pipe: a description of our own, opened through /proc/self/fd/1
    SOCKET,    // "-" on a socket: send() without waiting, fd 1 itself
    DEVICE,    // a character device (or "-" on one): a description of our own
    SHARED,    // "-" on something that could not be reopened: poll, then write a little
};

// The whole state of the stream, in one place: what each field means, and
// the routines that change it.
struct StreamState {
    bool path_chosen = false;       // --pulses was given (stream_choose)
    std::string_view path;          // its PATH, in argv, a NUL after it (stream_choose)
    Stream stream = Stream::NONE;   // where the stream stands: the checks, stream_start,
                                    // open_fifo_if_read, reader_left, end_stream
    Target target = Target::FILE;   // what PATH was at the check: the checks; stream_start
                                    // makes a NEW_FILE created a FILE
    int fd = -1;                    // the description written to, -1 while none is open: the
                                    // checks, stream_start, open_fifo_if_read, reader_left, end_stream
    dev_t checked_device = 0;       // what PATH was at the check (note_identity): a FIFO
    ino_t checked_inode = 0;        // reopened by name is written only while it is this one
    bool started = false;           // stream_start has run: files may be created and written
    bool finished = false;          // stream_finish has run: no more waiting for a reader
    bool reader_came = false;       // a FIFO's reader opened it at least once: stream_check,
                                    // open_fifo_if_read
    bool waiting_for_room = false;  // a write found the reader's side full; the wait polls for
                                    // room: write_failed sets it; write_unsent clears it once
                                    // nothing waits, and the tick's try, the wait's wake-up,
                                    // the end and a reader's leaving clear it
    int32_t tick_of_last_try = -1;  // the tick of the last once-a-tick try to write (stream_pulse)
    StreamBook book{};              // the unsent lines, their numbers, the losses, the end:
                                    // changed only through the book_ routines
};
static StreamState S;

static constexpr size_t RING_CAPACITY = size_t(1) << 20;
static char ring_storage[RING_CAPACITY];  // the book's ring; untouched, so never in memory, without the option


// ---- Messages ------------------------------------------------------------------

[[noreturn]] static void refuse(const char* reason) {
    message_start_option("pulses", S.path);
    message_add(reason);
    say(message());
    _exit(2);
}

// ---- Checking, before the program runs ----------------------------------------

void stream_choose(std::string_view chosen) {
    if (S.path_chosen) refuse_second_option("pulses", chosen, S.path);
    S.path_chosen = true;
    S.path = chosen;
}

// Lines on the screen's own terminal would tear the screen apart: the
// controlling terminal, or without one the standard output that the screen
// falls back to.
static bool is_the_screen(int fd) {
    if (!isatty(fd)) return false;
    const int controlling = open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (controlling >= 0) {
        close(controlling);
        return tcgetsid(fd) == getsid(0);  // fails for every terminal but the controlling one
    }
    struct stat pulses_device, screen_device;
    return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) && fstat(fd, &pulses_device) == 0 &&
           fstat(STDOUT_FILENO, &screen_device) == 0 &&
           pulses_device.st_rdev == screen_device.st_rdev;
}

static void note_identity(const struct stat& file) {
    S.checked_device = file.st_dev;
    S.checked_inode = file.st_ino;
}

static bool is_the_checked(const struct stat& file) {
    return file.st_dev == S.checked_device && file.st_ino == S.checked_inode;
}

// fd 1 is shared with whoever started us (the next program of a pipeline
// shares its pipe), so its flags are not ours to change: a pipe or a device
// gets a description of our own, a socket is sent to without waiting, and a
// regular file never makes a write wait anyway.
static void check_standard_output() {
    struct stat out;
    if (fstat(STDOUT_FILENO, &out) != 0) refuse(std::strerror(errno));
    if (is_the_screen(STDOUT_FILENO)) refuse("standard output is the terminal the screen is drawn on");
    note_identity(out);
    S.stream = Stream::OPEN;
    if (S_ISREG(out.st_mode)) {
        S.target = Target::FILE;
        S.fd = STDOUT_FILENO;
        return;
    }
    if (S_ISSOCK(out.st_mode)) {
        S.target = Target::SOCKET;
        S.fd = STDOUT_FILENO;
        return;
    }
    S.target = S_ISFIFO(out.st_mode) ? Target::PIPE : Target::DEVICE;
    S.fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (S.fd >= 0) return;
    if (errno == ENXIO && S.target == Target::PIPE) {
        S.stream = Stream::ENDED;  // its reader is gone already
        book_end(S.book, EPIPE);
        return;
    }
    S.target = Target::SHARED;
    S.fd = STDOUT_FILENO;
}

// Nothing at PATH yet: it is created once the program runs, if the folder lets us.
static void check_new_file() {
    char folder[4096];
    const size_t slash = S.path.rfind('/');
    if (slash == std::string_view::npos) {
        folder[0] = '.', folder[1] = '\0';
    } else {
        const size_t length = slash == 0 ? 1 : slash;
        if (length >= sizeof folder) refuse(std::strerror(ENAMETOOLONG));
        S.path.copy(folder, length);
        folder[length] = '\0';
    }
    if (faccessat(AT_FDCWD, folder, W_OK | X_OK, AT_EACCESS) != 0) refuse(std::strerror(errno));
    S.target = Target::NEW_FILE;
}

void stream_check() {
    if (!S.path_chosen) return;
    book_init(S.book, ring_storage, RING_CAPACITY);
    if (S.path.empty()) refuse("no path given");
    if (S.path == "-") {
        check_standard_output();
        return;
    }
    struct stat file;
    if (stat(S.path.data(), &file) != 0) {
        if (errno != ENOENT) refuse(std::strerror(errno));
        check_new_file();
        return;
    }
    if (S_ISSOCK(file.st_mode)) refuse("that is a socket, not a FIFO, a file or a device");
    if (S_ISDIR(file.st_mode)) refuse(std::strerror(EISDIR));
    // Opened now, so that a PATH we may not write is refused before the
    // terminal is touched; a regular file is emptied only once the program runs.
    S.fd = open(S.path.data(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (S.fd < 0) {
        // A FIFO refuses a writer while it has no reader.
        if (errno == ENXIO && S_ISFIFO(file.st_mode)) {
            note_identity(file);
            S.target = Target::FIFO;
            S.stream = Stream::NO_READER;
            return;
        }
        refuse(std::strerror(errno));
    }
    struct stat opened;
    if (fstat(S.fd, &opened) != 0) refuse(std::strerror(errno));
    if (is_the_screen(S.fd)) refuse("that is the terminal the screen is drawn on");
    note_identity(opened);
    S.target = S_ISREG(opened.st_mode) ? Target::FILE : S_ISFIFO(opened.st_mode) ? Target::FIFO : Target::DEVICE;
    S.stream = Stream::OPEN;
    S.reader_came = S.target == Target::FIFO;
}

// ---- Writing -------------------------------------------------------------------

// The line at the ring's front and everything after it are lost with the stream.
static void end_stream(int error) {
    S.stream = Stream::ENDED;
    book_end(S.book, error);
    S.waiting_for_room = false;
    if (S.fd >= 0 && S.fd != STDOUT_FILENO) close(S.fd);
    S.fd = -1;
}

void stream_start() {
    if (!S.path_chosen || S.started) return;
    S.started = true;
    if (S.target == Target::FILE && S.path != "-" && ftruncate(S.fd, 0) != 0) end_stream(errno);
    if (S.target == Target::NEW_FILE) {
        // Exclusive: whatever appeared at PATH since the check is not ours to empty.
        S.fd = open(S.path.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
        if (S.fd < 0) {
            end_stream(errno);
            return;
        }
        S.target = Target::FILE;
        S.stream = Stream::OPEN;
    }
}

// One write of at most `limit` bytes from the ring's front, as the target wants it.
static ssize_t write_some(size_t limit) {
    const RingPieces pieces = ring_pieces(S.book.unsent);
    const size_t first = pieces.first.size() < limit ? pieces.first.size() : limit;
    const size_t second = pieces.second.size() < limit - first ? pieces.second.size() : limit - first;
    iovec parts[2] = {{const_cast<char*>(pieces.first.data()), first},
                      {const_cast<char*>(pieces.second.data()), second}};
    const int count = second == 0 ? 1 : 2;
    if (S.target == Target::SOCKET) {
        msghdr lines{};
        lines.msg_iov = parts;
        lines.msg_iovlen = size_t(count);
        return sendmsg(S.fd, &lines, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    if (S.target == Target::SHARED) {
        // A blocking description: a write no larger than PIPE_BUF after poll found room.
        pollfd room{S.fd, POLLOUT, 0};
        if (poll(&room, 1, 0) <= 0) {
            errno = EAGAIN;
            return -1;
        }
        if (parts[0].iov_len > PIPE_BUF) parts[0].iov_len = PIPE_BUF;
        return write(S.fd, parts[0].iov_base, parts[0].iov_len);
    }
    return writev(S.fd, parts, count);
}

// A regular file keeps no torn line: it is cut back to its last whole one.
static void cut_back_torn_line() {
    const size_t torn = S.book.line_part_written;
    if (S.target != Target::FILE || torn == 0) return;
    const off_t end = lseek(S.fd, 0, SEEK_CUR);
    if (end >= off_t(torn)) (void)!ftruncate(S.fd, end - off_t(torn));
}

// The reader of a FIFO went away: the program waits for the next one, and
// the line it left half read is lost (the next reader starts at a whole line).
static void reader_left() {
    close(S.fd);
    S.fd = -1;
    S.stream = Stream::NO_READER;
    S.waiting_for_room = false;
    book_reader_left(S.book);
}

// What a write's failure means for the stream. Only EAGAIN keeps it open.
static void write_failed(int error) {
    if (error == EAGAIN || error == EWOULDBLOCK) {
        S.waiting_for_room = true;
    } else if (error == EPIPE && S.target == Target::FIFO) {
        reader_left();
    } else {
        cut_back_torn_line();
        end_stream(error);  // EPIPE: the reader went away (SIGPIPE is ignored); EFBIG, ENOSPC, ...
    }
}

// Writes up to `limit` bytes of what waits, until done or the reader's side
// is full. A pipe or a FIFO takes a write of at most PIPE_BUF bytes whole or
// not at all: written in such pieces of whole lines, it never holds half a
// line, whenever its reader stops or the program ends.
static void write_unsent(size_t limit) {
    while (S.stream == Stream::OPEN && S.book.unsent.length > 0 && limit > 0) {
        size_t piece = limit;
        if ((S.target == Target::FIFO || S.target == Target::PIPE) && S.book.line_part_written == 0) {
            const size_t whole = book_whole_lines_within(S.book, PIPE_BUF);
            if (whole > 0 && whole < piece) piece = whole;
        }
        const ssize_t written = write_some(piece);
        if (written > 0) {
            book_written(S.book, size_t(written));
            limit -= size_t(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else {
            write_failed(written == 0 ? EAGAIN : errno);
            return;
        }
    }
    if (S.stream == Stream::OPEN) S.waiting_for_room = S.waiting_for_room && S.book.unsent.length > 0;
}

static void write_all_unsent() { write_unsent(SIZE_MAX); }

// A FIFO is written only while it is the one checked at start: a FIFO
// renamed over, or replaced by a file or a link to the terminal, is not.
static void open_fifo_if_read() {
    struct stat named;
    if (stat(S.path.data(), &named) != 0 || !S_ISFIFO(named.st_mode) || !is_the_checked(named)) {
        end_stream(STREAM_REPLACED);
        return;
    }
    const int fd = open(S.path.data(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENXIO && errno != EINTR) end_stream(errno);
        return;
    }
    struct stat opened;
    if (fstat(fd, &opened) != 0 || !is_the_checked(opened)) {
        close(fd);
        end_stream(STREAM_REPLACED);
        return;
    }
    S.fd = fd;
    S.stream = Stream::OPEN;
    S.reader_came = true;
}

// Opens a FIFO once a reader has it open, and writes what waits if it may.
static void reopen_and_flush() {
    if (!S.started) return;
    if (S.stream == Stream::NO_READER) open_fifo_if_read();
    if (S.stream == Stream::OPEN && !S.waiting_for_room && S.book.unsent.length > 0) write_all_unsent();
}

void stream_pulse(int32_t tick) {
    if (S.stream == Stream::NONE) return;
    // The lines go out before each wait; once a tick a pass writes them too,
    // for a loop that finds no time to wait.
    if (tick != S.tick_of_last_try) {
        S.tick_of_last_try = tick;
        S.waiting_for_room = false;
        reopen_and_flush();
    }
    // Written just before the next wait, with every other line since the last;
    // numbered and counted as lost once the stream has ended.
    book_pulse(S.book, tick);
}

void stream_before_wait() {
    if (S.stream == Stream::OPEN && !S.waiting_for_room && S.book.unsent.length > 0) write_all_unsent();
}

static bool waiting_for_reader() { return S.stream == Stream::NO_READER && S.started && !S.finished; }

// Room for the lines that wait, while a write found none; while a FIFO
// waits for its reader, a look once a tick.
static int wait_entry(pollfd* entries, int) {
    entries[0] = S.stream == Stream::OPEN && S.waiting_for_room ? pollfd{S.fd, POLLOUT, 0}
                                                                : pollfd{-1, 0, 0};
    return 1;
}

static int64_t wait_deadline() { return waiting_for_reader() ? clock_next_tick_edge() : NO_DEADLINE; }

static void after_wait(pollfd* entries, int) {
    if (S.stream == Stream::NONE) return;
    if (entries[0].revents != 0) S.waiting_for_room = false;  // room, or an error the next write will name
    reopen_and_flush();
}

const WaitSource stream_wait_source{wait_entry, wait_deadline, after_wait};

// ---- The end -------------------------------------------------------------------

// A reader must not take the half of a line for a record: the rest of it
// goes out first, given room within WAY_OUT_MS.
static void finish_torn_line() {
    const int64_t deadline = clock_ns() + int64_t(WAY_OUT_MS) * 1000000;
    while (S.stream == Stream::OPEN && S.book.line_part_written > 0) {
        write_unsent(book_first_line(S.book).length);
        if (S.stream != Stream::OPEN || S.book.line_part_written == 0) break;
        const int64_t rest_ms = (deadline - clock_ns()) / 1000000;
        if (rest_ms <= 0) break;
        pollfd room{S.fd, POLLOUT, 0};
        if (poll(&room, 1, int(rest_ms)) == 0) break;
        S.waiting_for_room = false;
    }
}

void stream_finish() {
    if (S.stream == Stream::NONE || S.finished || !S.started) return;
    S.finished = true;
    S.waiting_for_room = false;
    if (S.stream == Stream::NO_READER) open_fifo_if_read();
    write_all_unsent();
    finish_torn_line();  // a file, a socket or a device may have taken part of a line
    if (S.stream == Stream::OPEN && S.book.line_part_written > 0) cut_back_torn_line();
    const StillBuffered why = S.stream != Stream::NO_READER ? StillBuffered::WRITING
                              : S.reader_came               ? StillBuffered::READER_GONE
                                                            : StillBuffered::NO_READER_CAME;
    const int error = S.book.end_error;
    char line[STREAM_EXIT_LINE_CAPACITY];
    const size_t length = book_exit_line(S.book, why, error > 0 ? std::strerror(error) : "", line);
    if (length == 0) return;
    message_start_option("pulses", S.path);
    message_add(std::string_view(line, length));
    say_without_waiting(message());
}

bool stream_on_standard_output() { return S.path_chosen && S.path == "-"; }

// The pulse stream of --pulses=PATH: one line for every pulse, written
// without ever waiting for the reader. What the reader has not taken yet
// waits in a ring of 1 MiB; a line that finds the ring full is left out (the
// numbers in the stream show the gap), and so is every line once a pipe's
// reader has gone or a write failed; a FIFO's reader may come back, and the
// lines wait for the next one. The line at exit counts what was left out.
// PATH is checked before the terminal is touched, but created or emptied
// only once the program runs, and nothing but what was checked is written.
// Without the option every routine here returns at once.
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
#include "platform/core/pulse_line.hpp"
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

static Stream stream = Stream::NONE;
static Target target = Target::FILE;
static bool path_chosen = false;
static bool started = false;   // stream_start has run: files may be written
static bool finished = false;
static std::string_view path;  // in argv, NUL after it
static int stream_fd = -1;
static dev_t checked_device;   // what PATH was at the check: nothing else is written to
static ino_t checked_inode;
static bool reader_came = false;       // a FIFO's reader opened it at least once
static bool waiting_for_room = false;  // a write found the reader's side full; poll for room
static int32_t tick_of_last_try = -1;
static int end_error = 0;           // what ended the stream
static size_t line_part_written = 0;  // bytes of the line at the ring's front already written

// Not an errno: PATH no longer names the FIFO that was checked.
static constexpr int REPLACED = -1;

static constexpr size_t RING_CAPACITY = size_t(1) << 20;
static char ring_storage[RING_CAPACITY];  // untouched, so never in memory, without the option
static ByteRing unsent_lines;

static uint64_t pulses_numbered = 0;
static uint64_t lost_to_full_ring = 0;
static uint64_t lost_to_leaving_reader = 0;  // lines a FIFO's reader left half read
static uint64_t lost_to_end = 0;


// ---- Messages ------------------------------------------------------------------

[[noreturn]] static void refuse(const char* reason) {
    message_start_option("pulses", path);
    message_add(reason);
    say(message());
    _exit(2);
}

// ---- Checking, before the program runs ----------------------------------------

void stream_choose(std::string_view chosen) {
    if (path_chosen) refuse_second_option("pulses", chosen, path);
    path_chosen = true;
    path = chosen;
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
    checked_device = file.st_dev;
    checked_inode = file.st_ino;
}

static bool is_the_checked(const struct stat& file) {
    return file.st_dev == checked_device && file.st_ino == checked_inode;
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
    stream = Stream::OPEN;
    if (S_ISREG(out.st_mode)) {
        target = Target::FILE;
        stream_fd = STDOUT_FILENO;
        return;
    }
    if (S_ISSOCK(out.st_mode)) {
        target = Target::SOCKET;
        stream_fd = STDOUT_FILENO;
        return;
    }
    target = S_ISFIFO(out.st_mode) ? Target::PIPE : Target::DEVICE;
    stream_fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (stream_fd >= 0) return;
    if (errno == ENXIO && target == Target::PIPE) {
        stream = Stream::ENDED;  // its reader is gone already
        end_error = EPIPE;
        return;
    }
    target = Target::SHARED;
    stream_fd = STDOUT_FILENO;
}

// Nothing at PATH yet: it is created once the program runs, if the folder lets us.
static void check_new_file() {
    char folder[4096];
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        folder[0] = '.', folder[1] = '\0';
    } else {
        const size_t length = slash == 0 ? 1 : slash;
        if (length >= sizeof folder) refuse(std::strerror(ENAMETOOLONG));
        path.copy(folder, length);
        folder[length] = '\0';
    }
    if (faccessat(AT_FDCWD, folder, W_OK | X_OK, AT_EACCESS) != 0) refuse(std::strerror(errno));
    target = Target::NEW_FILE;
}

void stream_check() {
    if (!path_chosen) return;
    ring_init(unsent_lines, ring_storage, RING_CAPACITY);
    if (path.empty()) refuse("no path given");
    if (path == "-") {
        check_standard_output();
        return;
    }
    struct stat file;
    if (stat(path.data(), &file) != 0) {
        if (errno != ENOENT) refuse(std::strerror(errno));
        check_new_file();
        return;
    }
    if (S_ISSOCK(file.st_mode)) refuse("that is a socket, not a FIFO, a file or a device");
    if (S_ISDIR(file.st_mode)) refuse(std::strerror(EISDIR));
    // Opened now, so that a PATH we may not write is refused before the
    // terminal is touched; a regular file is emptied only once the program runs.
    stream_fd = open(path.data(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (stream_fd < 0) {
        // A FIFO refuses a writer while it has no reader.
        if (errno == ENXIO && S_ISFIFO(file.st_mode)) {
            note_identity(file);
            target = Target::FIFO;
            stream = Stream::NO_READER;
            return;
        }
        refuse(std::strerror(errno));
    }
    struct stat opened;
    if (fstat(stream_fd, &opened) != 0) refuse(std::strerror(errno));
    if (is_the_screen(stream_fd)) refuse("that is the terminal the screen is drawn on");
    note_identity(opened);
    target = S_ISREG(opened.st_mode) ? Target::FILE : S_ISFIFO(opened.st_mode) ? Target::FIFO : Target::DEVICE;
    stream = Stream::OPEN;
    reader_came = target == Target::FIFO;
}

// ---- Writing -------------------------------------------------------------------

// The line at the ring's front and everything after it are lost with the stream.
static void end_stream(int error) {
    stream = Stream::ENDED;
    end_error = error;
    lost_to_end += ring_count(unsent_lines, '\n');
    ring_consume(unsent_lines, unsent_lines.length);
    line_part_written = 0;
    waiting_for_room = false;
    if (stream_fd >= 0 && stream_fd != STDOUT_FILENO) close(stream_fd);
    stream_fd = -1;
}

void stream_start() {
    if (!path_chosen || started) return;
    started = true;
    if (target == Target::FILE && path != "-" && ftruncate(stream_fd, 0) != 0) end_stream(errno);
    if (target == Target::NEW_FILE) {
        // Exclusive: whatever appeared at PATH since the check is not ours to empty.
        stream_fd = open(path.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
        if (stream_fd < 0) {
            end_stream(errno);
            return;
        }
        target = Target::FILE;
        stream = Stream::OPEN;
    }
}

// The first line in the ring: its length, and whether its line feed is there yet.
struct FirstLine {
    size_t length;
    bool whole;
};

static FirstLine first_line() {
    const RingPieces pieces = ring_pieces(unsent_lines);
    const size_t in_first = pieces.first.find('\n');
    if (in_first != std::string_view::npos) return {in_first + 1, true};
    const size_t in_second = pieces.second.find('\n');
    if (in_second != std::string_view::npos) return {pieces.first.size() + in_second + 1, true};
    return {unsent_lines.length, false};
}

// Takes `count` written bytes off the ring, keeping count of how much of the
// line now at its front is out.
static void consume_written(size_t count) {
    while (count > 0) {
        const FirstLine line = first_line();
        if (count < line.length || !line.whole) {
            ring_consume(unsent_lines, count);
            line_part_written += count;
            return;
        }
        ring_consume(unsent_lines, line.length);
        line_part_written = 0;
        count -= line.length;
    }
}

// One write of at most `limit` bytes from the ring's front, as the target wants it.
static ssize_t write_some(size_t limit) {
    const RingPieces pieces = ring_pieces(unsent_lines);
    const size_t first = pieces.first.size() < limit ? pieces.first.size() : limit;
    const size_t second = pieces.second.size() < limit - first ? pieces.second.size() : limit - first;
    iovec parts[2] = {{const_cast<char*>(pieces.first.data()), first},
                      {const_cast<char*>(pieces.second.data()), second}};
    const int count = second == 0 ? 1 : 2;
    if (target == Target::SOCKET) {
        msghdr lines{};
        lines.msg_iov = parts;
        lines.msg_iovlen = size_t(count);
        return sendmsg(stream_fd, &lines, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    if (target == Target::SHARED) {
        // A blocking description: a write no larger than PIPE_BUF after poll found room.
        pollfd room{stream_fd, POLLOUT, 0};
        if (poll(&room, 1, 0) <= 0) {
            errno = EAGAIN;
            return -1;
        }
        if (parts[0].iov_len > PIPE_BUF) parts[0].iov_len = PIPE_BUF;
        return write(stream_fd, parts[0].iov_base, parts[0].iov_len);
    }
    return writev(stream_fd, parts, count);
}

// A regular file keeps no torn line: it is cut back to its last whole one.
static void cut_back_torn_line() {
    if (target != Target::FILE || line_part_written == 0) return;
    const off_t end = lseek(stream_fd, 0, SEEK_CUR);
    if (end >= off_t(line_part_written)) (void)!ftruncate(stream_fd, end - off_t(line_part_written));
}

// The reader of a FIFO went away: the program waits for the next one, and
// the line it left half read is lost (the next reader starts at a whole line).
static void reader_left() {
    close(stream_fd);
    stream_fd = -1;
    stream = Stream::NO_READER;
    waiting_for_room = false;
    if (line_part_written > 0) {
        ring_consume(unsent_lines, first_line().length);
        line_part_written = 0;
        ++lost_to_leaving_reader;
    }
}

// What a write's failure means for the stream. Only EAGAIN keeps it open.
static void write_failed(int error) {
    if (error == EAGAIN || error == EWOULDBLOCK) {
        waiting_for_room = true;
    } else if (error == EPIPE && target == Target::FIFO) {
        reader_left();
    } else {
        cut_back_torn_line();
        end_stream(error);  // EPIPE: the reader went away (SIGPIPE is ignored); EFBIG, ENOSPC, ...
    }
}

// The whole lines among the first PIPE_BUF bytes that wait.
static size_t whole_lines_within_pipe_buf() {
    const RingPieces pieces = ring_pieces(unsent_lines);
    size_t whole = 0;
    for (size_t i = 0; i < PIPE_BUF && i < unsent_lines.length; ++i) {
        const char byte = i < pieces.first.size() ? pieces.first[i] : pieces.second[i - pieces.first.size()];
        if (byte == '\n') whole = i + 1;
    }
    return whole;
}

// Writes up to `limit` bytes of what waits, until done or the reader's side
// is full. A pipe or a FIFO takes a write of at most PIPE_BUF bytes whole or
// not at all: written in such pieces of whole lines, it never holds half a
// line, whenever its reader stops or the program ends.
static void write_unsent(size_t limit) {
    while (stream == Stream::OPEN && unsent_lines.length > 0 && limit > 0) {
        size_t piece = limit;
        if ((target == Target::FIFO || target == Target::PIPE) && line_part_written == 0) {
            const size_t whole = whole_lines_within_pipe_buf();
            if (whole > 0 && whole < piece) piece = whole;
        }
        const ssize_t written = write_some(piece);
        if (written > 0) {
            consume_written(size_t(written));
            limit -= size_t(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else {
            write_failed(written == 0 ? EAGAIN : errno);
            return;
        }
    }
    if (stream == Stream::OPEN) waiting_for_room = waiting_for_room && unsent_lines.length > 0;
}

static void write_all_unsent() { write_unsent(SIZE_MAX); }

// A FIFO is written only while it is the one checked at start: a FIFO
// renamed over, or replaced by a file or a link to the terminal, is not.
static void open_fifo_if_read() {
    struct stat named;
    if (stat(path.data(), &named) != 0 || !S_ISFIFO(named.st_mode) || !is_the_checked(named)) {
        end_stream(REPLACED);
        return;
    }
    const int fd = open(path.data(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENXIO && errno != EINTR) end_stream(errno);
        return;
    }
    struct stat opened;
    if (fstat(fd, &opened) != 0 || !is_the_checked(opened)) {
        close(fd);
        end_stream(REPLACED);
        return;
    }
    stream_fd = fd;
    stream = Stream::OPEN;
    reader_came = true;
}

// Opens a FIFO once a reader has it open, and writes what waits if it may.
static void reopen_and_flush() {
    if (!started) return;
    if (stream == Stream::NO_READER) open_fifo_if_read();
    if (stream == Stream::OPEN && !waiting_for_room && unsent_lines.length > 0) write_all_unsent();
}

void stream_pulse(int32_t tick) {
    if (stream == Stream::NONE) return;
    ++pulses_numbered;
    // The lines go out before each wait; once a tick a pass writes them too,
    // for a loop that finds no time to wait.
    if (tick != tick_of_last_try) {
        tick_of_last_try = tick;
        waiting_for_room = false;
        reopen_and_flush();
    }
    if (stream == Stream::ENDED) {
        ++lost_to_end;
        return;
    }
    char line[PULSE_LINE_CAPACITY];
    const size_t length = pulse_line(pulses_numbered, tick, line);
    // Written just before the next wait, with every other line since the last.
    if (!ring_append(unsent_lines, std::string_view(line, length))) ++lost_to_full_ring;
}

void stream_before_wait() {
    if (stream == Stream::OPEN && !waiting_for_room && unsent_lines.length > 0) write_all_unsent();
}

static bool waiting_for_reader() { return stream == Stream::NO_READER && started && !finished; }

// Room for the lines that wait, while a write found none; while a FIFO
// waits for its reader, a look once a tick.
static int wait_entry(pollfd* entries, int) {
    entries[0] = stream == Stream::OPEN && waiting_for_room ? pollfd{stream_fd, POLLOUT, 0}
                                                            : pollfd{-1, 0, 0};
    return 1;
}

static int64_t wait_deadline() { return waiting_for_reader() ? clock_next_tick_edge() : NO_DEADLINE; }

static void after_wait(pollfd* entries, int) {
    if (stream == Stream::NONE) return;
    if (entries[0].revents != 0) waiting_for_room = false;  // room, or an error the next write will name
    reopen_and_flush();
}

const WaitSource stream_wait_source{wait_entry, wait_deadline, after_wait};

// ---- The end -------------------------------------------------------------------

// A reader must not take the half of a line for a record: the rest of it
// goes out first, given room within WAY_OUT_MS.
static void finish_torn_line() {
    const int64_t deadline = clock_ns() + int64_t(WAY_OUT_MS) * 1000000;
    while (stream == Stream::OPEN && line_part_written > 0) {
        write_unsent(first_line().length);
        if (stream != Stream::OPEN || line_part_written == 0) break;
        const int64_t rest_ms = (deadline - clock_ns()) / 1000000;
        if (rest_ms <= 0) break;
        pollfd room{stream_fd, POLLOUT, 0};
        if (poll(&room, 1, int(rest_ms)) == 0) break;
        waiting_for_room = false;
    }
}

static void add_part(const char*& separator, uint64_t count, const char* reason) {
    message_add(separator);
    message_add_number(count);
    message_add(reason);
    separator = ", ";
}

void stream_finish() {
    if (stream == Stream::NONE || finished || !started) return;
    finished = true;
    waiting_for_room = false;
    if (stream == Stream::NO_READER) open_fifo_if_read();
    write_all_unsent();
    finish_torn_line();  // a file, a socket or a device may have taken part of a line
    if (stream == Stream::OPEN && line_part_written > 0) cut_back_torn_line();
    const uint64_t left = ring_count(unsent_lines, '\n');  // a line half written counts as not written
    const uint64_t lost_to_reader = lost_to_leaving_reader + (end_error == EPIPE ? lost_to_end : 0);
    const uint64_t lost_otherwise = end_error == EPIPE ? 0 : lost_to_end;
    if (lost_to_full_ring + lost_to_reader + lost_otherwise + left == 0) return;

    message_start_option("pulses", path);
    message_add_number(lost_to_full_ring + lost_to_reader + lost_otherwise + left);
    message_add(" of ");
    message_add_number(pulses_numbered);
    message_add(" pulses not written:");
    const char* separator = " ";
    if (lost_to_full_ring > 0) add_part(separator, lost_to_full_ring, " because the 1 MiB buffer was full");
    if (lost_to_reader > 0) add_part(separator, lost_to_reader, " because the reader went away");
    if (lost_otherwise > 0 && end_error == REPLACED) {
        add_part(separator, lost_otherwise, " because the FIFO was replaced by another file");
    } else if (lost_otherwise > 0) {
        add_part(separator, lost_otherwise, " because of a write error (");
        message_add(std::strerror(end_error));
        message_add(")");
    }
    if (left > 0) {
        add_part(separator, left,
                 stream != Stream::NO_READER ? " still buffered at exit"
                 : reader_came              ? " still buffered at exit (the reader had gone)"
                                            : " still buffered at exit (no reader came)");
    }
    say_without_waiting(message());
}

bool stream_on_standard_output() { return path_chosen && path == "-"; }

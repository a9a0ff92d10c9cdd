// The pulse stream of --pulses=PATH: one line for every pulse, written
// without ever waiting for the reader. What the reader has not taken yet
// waits in a ring of 1 MiB; a line that finds the ring full is left out (the
// numbers in the stream show the gap), and so is every line once the reader
// has gone. The line at exit counts them. Without the option every routine
// here returns at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/core/byte_ring.hpp"
#include "platform/core/options.hpp"
#include "platform/core/pulse_line.hpp"
#include "platform/platform.hpp"
#include "platform/posix/posix.hpp"

enum class Stream {
    NONE,       // no --pulses: a pulse is only counted
    NO_READER,  // a FIFO that no reader has opened yet: the lines wait in the ring
    OPEN,
    ENDED,      // the reader went away or a write failed: lines are numbered, not written
};

static Stream stream = Stream::NONE;
static bool path_chosen = false;
static std::string_view path;  // in argv, NUL after it
static int stream_fd = -1;
static int standard_output_flags = -1;  // for "-": fd 1's flags before it was made non-blocking
static bool waiting_for_room = false;   // a write found the reader's side full; poll for room
static int32_t tick_of_last_try = -1;
static int end_error = 0;  // what ended the stream
static bool finished = false;

static constexpr size_t RING_CAPACITY = size_t(1) << 20;
static char ring_storage[RING_CAPACITY];  // untouched, so never in memory, without the option
static ByteRing waiting;

static uint64_t pulses_numbered = 0;
static uint64_t lost_to_full_ring = 0;
static uint64_t lost_to_end = 0;

// ---- Messages ------------------------------------------------------------------

static char message[256];
static size_t message_length = 0;

static void add(std::string_view part) {
    for (char byte : part)
        if (message_length < sizeof message - 1) message[message_length++] = byte;
    message[message_length] = '\0';
}

static void add_number(uint64_t n) {
    char digits[20];
    size_t count = 0;
    do {
        digits[count++] = char('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (count > 0) add(std::string_view(&digits[--count], 1));
}

// "--pulses=PATH: ", PATH cut short and without control bytes.
static void start_message(std::string_view chosen) {
    char shown[65];
    printable_word(chosen, shown, sizeof shown);
    message_length = 0;
    add("--pulses=");
    add(shown);
    add(": ");
}

[[noreturn]] static void refuse(const char* reason) {
    start_message(path);
    add(reason);
    say(message);
    _exit(2);
}

// The line at exit must not wait either: standard error may be a terminal
// that takes nothing, or a pipe that nobody reads.
static void say_without_waiting() {
    const int flags = fcntl(STDERR_FILENO, F_GETFL);
    const bool switch_back = flags >= 0 && !(flags & O_NONBLOCK);
    if (switch_back) fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
    say(message);
    if (switch_back) fcntl(STDERR_FILENO, F_SETFL, flags);
}

// ---- Opening -------------------------------------------------------------------

void pulses_choose(std::string_view chosen) {
    if (path_chosen) {
        start_message(chosen);
        add("a second --pulses (the first is --pulses=");
        char first[41];
        printable_word(path, first, sizeof first);
        add(first);
        add("); see '");
        add(program_name);
        add(" --help'");
        say(message);
        _exit(2);
    }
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

static void open_standard_output() {
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags < 0) refuse(std::strerror(errno));
    if (is_the_screen(STDOUT_FILENO)) refuse("standard output is the terminal the screen is drawn on");
    // The flag belongs to the open file, which others may share: put back at the end.
    if (fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) != 0) refuse(std::strerror(errno));
    standard_output_flags = flags;
    stream_fd = STDOUT_FILENO;
    stream = Stream::OPEN;
}

void pulses_open() {
    if (!path_chosen) return;
    ring_init(waiting, ring_storage, RING_CAPACITY);
    if (path.empty()) refuse("no path given");
    if (path == "-") {
        open_standard_output();
        return;
    }
    // O_TRUNC leaves FIFOs and devices alone; a new file gets 0666 less the umask.
    stream_fd = open(path.data(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                     0666);
    if (stream_fd < 0) {
        // A FIFO refuses a writer while it has no reader; sockets give the same error.
        struct stat file;
        if (errno == ENXIO && stat(path.data(), &file) == 0 && S_ISFIFO(file.st_mode)) {
            stream = Stream::NO_READER;
            return;
        }
        refuse(std::strerror(errno));
    }
    if (is_the_screen(stream_fd)) refuse("that is the terminal the screen is drawn on");
    stream = Stream::OPEN;
}

// ---- Writing -------------------------------------------------------------------

// The lines that waited are lost with the stream; so is every one after them.
static void end_stream(int error) {
    stream = Stream::ENDED;
    end_error = error;
    lost_to_end += ring_count(waiting, '\n');
    ring_consume(waiting, waiting.length);
    waiting_for_room = false;
    if (stream_fd >= 0 && stream_fd != STDOUT_FILENO) close(stream_fd);
    stream_fd = -1;
}

// Writes what waits until it is all written or the reader's side is full.
static void write_waiting() {
    while (waiting.length > 0) {
        const RingPieces pieces = ring_pieces(waiting);
        iovec parts[2] = {{const_cast<char*>(pieces.first.data()), pieces.first.size()},
                          {const_cast<char*>(pieces.second.data()), pieces.second.size()}};
        const ssize_t written = writev(stream_fd, parts, pieces.second.empty() ? 1 : 2);
        if (written > 0) {
            ring_consume(waiting, size_t(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written == 0 || errno == EAGAIN) {
            waiting_for_room = true;
            return;
        } else {
            end_stream(errno);  // EPIPE: the reader went away (SIGPIPE is ignored)
            return;
        }
    }
    waiting_for_room = false;
}

// Opens a FIFO once a reader has it open, and writes what waits if it may.
static void try_again() {
    if (stream == Stream::NO_READER) {
        const int fd = open(path.data(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            stream_fd = fd;
            stream = Stream::OPEN;
        } else if (errno != ENXIO && errno != EINTR) {
            end_stream(errno);
        }
    }
    if (stream == Stream::OPEN && !waiting_for_room && waiting.length > 0) write_waiting();
}

void pulse_emitted() {
    if (stream == Stream::NONE) return;
    ++pulses_numbered;
    const int32_t tick = clock_last_tick_read();
    // The waits give the reader its chances; once a tick a pass gives one
    // too, for a loop that finds no time to wait.
    if (tick != tick_of_last_try) {
        tick_of_last_try = tick;
        waiting_for_room = false;
        try_again();
    }
    if (stream == Stream::ENDED) {
        ++lost_to_end;
        return;
    }
    char line[PULSE_LINE_CAPACITY];
    const size_t length = pulse_line(pulses_numbered, tick, line);
    if (!ring_append(waiting, std::string_view(line, length))) {
        ++lost_to_full_ring;
        return;
    }
    if (stream == Stream::OPEN && !waiting_for_room) write_waiting();
}

pollfd pulses_poll_entry() {
    if (stream == Stream::OPEN && waiting_for_room) return {stream_fd, POLLOUT, 0};
    return {-1, 0, 0};
}

void pulses_after_wait(short revents) {
    if (stream == Stream::NONE) return;
    if (revents != 0) waiting_for_room = false;  // room, or an error the next write will name
    try_again();
}

// ---- The end -------------------------------------------------------------------

void pulses_finish() {
    if (stream == Stream::NONE || finished) return;
    finished = true;
    waiting_for_room = false;
    try_again();
    if (standard_output_flags >= 0) fcntl(STDOUT_FILENO, F_SETFL, standard_output_flags);
    const uint64_t left = ring_count(waiting, '\n');  // a line half written counts as not written
    if (lost_to_full_ring + lost_to_end + left == 0) return;

    start_message(path);
    add_number(lost_to_full_ring + lost_to_end + left);
    add(" of ");
    add_number(pulses_numbered);
    add(" pulses not written:");
    const char* separator = " ";
    if (lost_to_full_ring > 0) {
        add(separator);
        add_number(lost_to_full_ring);
        add(" because the 1 MiB buffer was full");
        separator = ", ";
    }
    if (lost_to_end > 0) {
        add(separator);
        add_number(lost_to_end);
        if (end_error == EPIPE) {
            add(" because the reader went away");
        } else {
            add(" because of a write error (");
            add(std::strerror(end_error));
            add(")");
        }
        separator = ", ";
    }
    if (left > 0) {
        add(separator);
        add_number(left);
        add(stream == Stream::NO_READER ? " still buffered at exit (no reader came)"
                                        : " still buffered at exit");
    }
    say_without_waiting();
}

// The standard descriptors as inherited: made safe before anything else is
// opened, and standard error for the program's messages. Their open file
// descriptions are shared with whoever started us: their flags stay as found.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "platform/core/option_words.hpp"
#include "platform/posix/standard_fds.hpp"

#include "platform/posix/clock.hpp"

// The time standard error is given to take a line at exit: a share of the
// way out's budget, so that a few lines to nobody never hold the end up.
static constexpr int EXIT_LINE_MS = WAY_OUT_MS / 4;

void say(const char* message) {
    char line[256];
    size_t length = 0;
    for (const char* part : {program_name, ": ", message, "\n"}) {
        for (; *part != '\0' && length < sizeof line - 1; ++part) line[length++] = *part;
    }
    if (line[length - 1] != '\n') line[length++] = '\n';
    while (write(STDERR_FILENO, line, length) < 0 && errno == EINTR) {
    }
}

// A line at exit must not wait for long: standard error may be a terminal
// that takes nothing, or a pipe that nobody reads. It is shared with the
// shell, so it stays blocking; a line this short goes whole once poll says
// there is room.
void say_without_waiting(const char* message) {
    pollfd room{STDERR_FILENO, POLLOUT, 0};
    int ready;
    while ((ready = poll(&room, 1, EXIT_LINE_MS)) < 0 && errno == EINTR) {
    }
    if (ready > 0 && (room.revents & POLLOUT)) say(message);
}

static bool standard_output_closed = false;

bool standard_output_was_closed() { return standard_output_closed; }

// A closed fd 0, 1 or 2 would be taken by the next open: the terminal, the
// wake-up pipe or the stream would then receive what is meant for standard
// output or standard error. /dev/null takes their place first.
void standard_fds_make_safe() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        if (fd == STDOUT_FILENO) standard_output_closed = true;
        const int null = open("/dev/null", O_RDWR);  // the lowest free fd: this one
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

// ---- The message being put together ----------------------------------------------

static char message_text[256];
static size_t message_length = 0;

void message_add(std::string_view part) {
    for (char byte : part)
        if (message_length < sizeof message_text - 1) message_text[message_length++] = byte;
    message_text[message_length] = '\0';
}

void message_add_number(uint64_t n) {
    char digits[20];
    size_t count = 0;
    do {
        digits[count++] = char('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (count > 0) message_add(std::string_view(&digits[--count], 1));
}

void message_start(std::string_view first_part) {
    message_length = 0;
    message_text[0] = '\0';
    message_add(first_part);
}

void message_start_option(const char* name, std::string_view value) {
    char shown[65];
    printable_word(value, shown, sizeof shown);
    message_length = 0;
    message_text[0] = '\0';
    message_add("--");
    message_add(name);
    message_add("=");
    message_add(shown);
    message_add(": ");
}

const char* message() { return message_text; }

[[noreturn]] void refuse_second_option(const char* name, std::string_view value, std::string_view first) {
    message_start_option(name, value);
    message_add("a second --");
    message_add(name);
    message_add(" (the first is --");
    message_add(name);
    message_add("=");
    char shown[41];
    printable_word(first, shown, sizeof shown);
    message_add(shown);
    message_add("); see '");
    message_add(program_name);
    message_add(" --help'");
    say(message());
    _exit(2);
}

// The standard descriptors as inherited: made safe before anything else is
// opened, and standard error for the program's messages. Their open file
// descriptions are shared with whoever started us: their flags stay as found.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "platform/posix/posix.hpp"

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

// The pipe that holds what a sound library prints, and its lines passed on
// as the program's own once the terminal is given back.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/core/option_words.hpp"
#include "platform/posix/library_lines.hpp"
#include "platform/posix/standard_fds.hpp"

static int kept_standard_error = -1;
static int library_lines = -1, library_writer = -1;  // the pipe's two ends

void library_lines_hold() {
    if (library_lines < 0) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
        library_lines = ends[0];
        library_writer = ends[1];
    }
    if (kept_standard_error >= 0) return;
    kept_standard_error = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (kept_standard_error >= 0 && dup2(library_writer, STDERR_FILENO) < 0) {
        close(kept_standard_error);
        kept_standard_error = -1;
    }
}

void library_lines_give_back() {
    if (kept_standard_error < 0) return;
    dup2(kept_standard_error, STDERR_FILENO);
    close(kept_standard_error);
    kept_standard_error = -1;
}

// What the libraries printed, each line as one of the program's own.
void library_lines_pass_on(const char* option, std::string_view value) {
    library_lines_give_back();
    if (library_lines < 0) return;
    close(library_writer);
    library_writer = -1;
    static char text[4096];
    ssize_t length;
    while ((length = read(library_lines, text, sizeof text - 1)) < 0 && errno == EINTR) {
    }
    close(library_lines);
    library_lines = -1;
    if (length <= 0) return;
    text[length] = '\0';
    int lines = 0;
    for (char* line = text; *line != '\0' && lines < 8; ++lines) {
        char* end = std::strchr(line, '\n');
        if (end != nullptr) *end = '\0';
        if (*line != '\0') {
            message_start_option(option, value);
            message_add("the sound library said: ");
            char shown[200];
            printable_word(line, shown, sizeof shown);
            message_add(shown);
            say_without_waiting(message());
        }
        if (end == nullptr) break;
        line = end + 1;
    }
}

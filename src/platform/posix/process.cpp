// Start-up, the command line and the ways the program ends.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "platform/core/arguments.hpp"
#include "platform/core/run_error_text.hpp"
#include "platform/platform.hpp"
#include "platform/posix/posix.hpp"

// The first byte of the program's image, from the linker: error locations count from it.
extern "C" const char __executable_start[];

static ArgumentList command_line;

// start_up counts its arguments in 16 bits; more would wrap its index.
static constexpr int ARGUMENTS_SCANNED_AT_MOST = 32767;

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
static void open_closed_standard_fds() {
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

static void restore_at_exit() { terminal_restore(); }

void platform_start_up(int argc, char** argv) {
    open_closed_standard_fds();
    // Then --help and --version end the program here, before the terminal is touched.
    options_handle(argc, argv);
    pulses_check();
    // Variables start zero-filled and the arithmetic is software: nothing to set up for either.
    clock_start();
    arguments_init(command_line, argc, argv);
    setlocale(LC_CTYPE, "");
    console_charset = locale_charset();
    terminal_open();
    signals_install();
    std::atexit(restore_at_exit);  // in case anything calls exit() behind our back
    if (!terminal_enter_raw()) {
        say("cannot put the terminal into raw mode");
        _exit(1);
    }
    // Every check that can refuse the start has passed: now files may change.
    pulses_start();
    console_start();
    keyboard_start();
}

int argument_count() {
    return command_line.count < ARGUMENTS_SCANNED_AT_MOST ? command_line.count : ARGUMENTS_SCANNED_AT_MOST;
}

std::string_view argument(int i) { return arguments_get(command_line, i); }

[[noreturn]] void terminate(int code) {
    console_finish();
    pulses_finish();
    _exit(code);
}

[[noreturn]] void run_error(int code) {
    // Where the failing operation called from, as an offset into the program's image.
    const uintptr_t caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    const uint32_t location = uint32_t(caller - reinterpret_cast<uintptr_t>(__executable_start));
    console_finish();
    pulses_finish();
    char text[RUN_ERROR_TEXT_LENGTH];
    const int length = run_error_text(code, location, text);
    // With --pulses=- standard output is the stream: the message would land
    // among the pulse lines, and a reader that takes nothing would hold up
    // the exit. It goes to the terminal instead, at the cursor, as it would
    // have without the option.
    if (pulses_on_standard_output()) {
        terminal_say(text, size_t(length));
        _exit(code);
    }
    // Byte by byte, past the console, as the message always went out.
    for (int i = 0; i < length; ++i) {
        while (write(STDOUT_FILENO, &text[i], 1) < 0 && errno == EINTR) {
        }
    }
    _exit(code);
}

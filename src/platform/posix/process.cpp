// Start-up, the command line, and the program's two ways to end of its own
// accord: terminate and the run-time error stop.
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdlib>

#include "platform/core/arguments.hpp"
#include "platform/core/run_error_text.hpp"
#include "platform/platform.hpp"
#include "platform/posix/clock.hpp"
#include "platform/posix/command_line.hpp"
#include "platform/posix/console.hpp"
#include "platform/posix/exits.hpp"
#include "platform/posix/keyboard.hpp"
#include "platform/posix/keys_from_elsewhere.hpp"
#include "platform/posix/outputs.hpp"
#include "platform/posix/signals.hpp"
#include "platform/posix/standard_fds.hpp"
#include "platform/posix/stream.hpp"
#include "platform/posix/terminal.hpp"
#include "platform/posix/wait.hpp"

// The first byte of the program's image, from the linker: error locations count from it.
extern "C" const char __executable_start[];

static ArgumentList command_line;

// start_up counts its arguments in 16 bits; more would wrap its index.
static constexpr int ARGUMENTS_SCANNED_AT_MOST = 32767;

void platform_start_up(int argc, char** argv) {
    standard_fds_make_safe();
    // Then --help and --version end the program here, before the terminal is touched.
    options_handle(argc, argv);
    outputs_check();
    control_check();
    // Without a terminal the program does not start: found out before a
    // sound device (file:PATH) is opened.
    terminal_open();
    outputs_open();
    // Variables start zero-filled and the arithmetic is software: nothing to set up for either.
    clock_start();
    arguments_init(command_line, argc, argv);
    setlocale(LC_CTYPE, "");
    signals_install();
    exits_install();
    if (!terminal_enter_raw()) end_refusing_raw_mode();
    // Every check that can refuse the start has passed: now files may
    // change. A sound device plays steadily before tick 0 is taken (3 s at most).
    outputs_start();
    console_start();
    keyboard_start(console_charset());
    wait_start();
}

int argument_count() {
    return command_line.count < ARGUMENTS_SCANNED_AT_MOST ? command_line.count : ARGUMENTS_SCANNED_AT_MOST;
}

std::string_view argument(int i) { return arguments_get(command_line, i); }

[[noreturn]] void terminate(int code) {
    finish_for_exit();
    _exit(code);
}

[[noreturn]] void run_error(int code) {
    // Where the failing operation called from, as an offset into the program's image.
    const uintptr_t caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    const uint32_t location = uint32_t(caller - reinterpret_cast<uintptr_t>(__executable_start));
    finish_for_exit();
    char text[RUN_ERROR_TEXT_LENGTH];
    const int length = run_error_text(code, location, text);
    // With --pulses=- standard output is the stream: the message would land
    // among the pulse lines, and a reader that takes nothing would hold up
    // the exit. It goes to the terminal instead, at the cursor, as it would
    // have without the option. Without a terminal (--no-screen) it goes to
    // standard error.
    if (stream_on_standard_output()) {
        if (terminal_absent()) {
            while (write(STDERR_FILENO, text, size_t(length)) < 0 && errno == EINTR) {
            }
        } else {
            terminal_say(text, size_t(length));
        }
        _exit(code);
    }
    // Byte by byte, past the console, as the message always went out.
    for (int i = 0; i < length; ++i) {
        while (write(STDOUT_FILENO, &text[i], 1) < 0 && errno == EINTR) {
        }
    }
    _exit(code);
}

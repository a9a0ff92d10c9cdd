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
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/core/options.hpp"
#include "platform/core/start_rate.hpp"
#include "platform/posix/posix.hpp"

// ---- --speed --------------------------------------------------------------------
static bool rate_chosen = false;
static std::string_view chosen_rate;  // in argv, for the message of a second --speed
static uint8_t press_key = 0;         // '+' or '-'
static int presses_left = 0;
static bool presses_released = false;  // the main loop has begun: the presses are keys now

// ---- --control ------------------------------------------------------------------
static bool path_chosen = false;
static std::string_view path;  // in argv, NUL after it
static int control_fd = -1;

// ---- Messages -------------------------------------------------------------------

[[noreturn]] static void refuse(const char* name, std::string_view value, const char* reason) {
    message_start_option(name, value);
    message_add(reason);
    say(message());
    _exit(2);
}

// ---- Choosing and checking, before the program runs -------------------------------

void control_choose_speed(std::string_view rate) {
    if (rate_chosen) refuse_second_option("speed", rate, chosen_rate);
    rate_chosen = true;
    chosen_rate = rate;
    const StartPresses presses = start_presses(rate);
    if (presses.fault != RateFault::NONE) refuse("speed", rate, rate_fault_reason(presses.fault));
    press_key = uint8_t(presses.key);
    presses_left = presses.count;
}

void control_choose_path(std::string_view chosen) {
    if (path_chosen) refuse_second_option("control", chosen, path);
    path_chosen = true;
    path = chosen;
}

// Standard input is shared with whoever started us, so its flags are not
// ours to change: a description of our own of the same pipe or FIFO is read.
static void open_standard_input() {
    struct stat in;
    if (fstat(STDIN_FILENO, &in) != 0) refuse("control", path, std::strerror(errno));
    if (isatty(STDIN_FILENO))
        refuse("control", path, "standard input is a terminal, not a pipe or a FIFO");
    if (!S_ISFIFO(in.st_mode)) refuse("control", path, "standard input is not a pipe or a FIFO");
    control_fd = open("/proc/self/fd/0", O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (control_fd < 0) refuse("control", path, std::strerror(errno));
}

void control_check() {
    if (!path_chosen) return;
    if (path.empty()) refuse("control", path, "no path given");
    if (path == "-") {
        open_standard_input();
        return;
    }
    // Looked at before it is opened: opening a device may do something.
    struct stat file;
    if (stat(path.data(), &file) != 0) refuse("control", path, std::strerror(errno));
    if (!S_ISFIFO(file.st_mode)) refuse("control", path, "not a FIFO (mkfifo makes one)");
    control_fd = open(path.data(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (control_fd < 0) refuse("control", path, std::strerror(errno));
    struct stat opened;
    if (fstat(control_fd, &opened) != 0 || !S_ISFIFO(opened.st_mode))
        refuse("control", path, "not a FIFO (mkfifo makes one)");  // replaced in between
}

// ---- The presses ---------------------------------------------------------------

void control_release_presses() { presses_released = true; }

bool control_press_waiting() { return presses_released && presses_left > 0; }

uint8_t control_take_press() {
    if (!control_press_waiting()) return 0;
    --presses_left;
    return press_key;
}

// ---- The FIFO --------------------------------------------------------------------

pollfd control_poll_entry() { return {control_fd, POLLIN, 0}; }

size_t control_read_keys(uint8_t* bytes, size_t room) {
    if (control_fd < 0 || room == 0) return 0;
    const ssize_t count = read(control_fd, bytes, room);
    if (count > 0) return size_t(count);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    // End of file cannot come while we hold a writer; should it, or an error,
    // come all the same, the keyboard goes on alone rather than poll a dead fd.
    close(control_fd);
    control_fd = -1;
    return 0;
}

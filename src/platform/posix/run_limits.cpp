// Runs that end by themselves (--count, --duration), the line that sums a run
// up (--summary), runs without a screen (--no-screen). None of it changes
// what the generator decides: it only ends the run at the end it was given,
// and counts what the run did.
#include "platform/posix/run_limits.hpp"

#include <unistd.h>

#include "platform/core/run_limits.hpp"
#include "platform/core/ticks.hpp"
#include "platform/posix/clock.hpp"
#include "platform/posix/console.hpp"
#include "platform/posix/identity.hpp"
#include "platform/posix/standard_fds.hpp"
#include "platform/posix/terminal.hpp"

// The piece's state, written here alone and by no signal handler.
static struct {
    // --count
    bool count_chosen = false;
    std::string_view count_word;  // in argv, for the message of a second --count
    uint64_t pulses_wanted = 0;   // 0: no --count

    // --duration
    bool duration_chosen = false;
    std::string_view duration_word;
    int64_t end_tick = -1;         // the tick whose edge ends the run; -1: no --duration
    int64_t end_ns = NO_DEADLINE;  // that edge, in nanoseconds since start-up

    bool summary = false;
    bool no_screen = false;
    bool output_chosen = false;  // --pulses, --click or --jack

    // What the run did, for its end and its summary.
    uint64_t pulses_counted = 0;
    int64_t last_pulse_tick = -1;
    int64_t ticks_covered = -1;  // the ticks 0 to this - 1, once the run reached its limit
    bool summary_given = false;
} limits;

// ---- Choosing, before the program runs ---------------------------------------

[[noreturn]] static void refuse(const char* name, std::string_view value, const char* reason) {
    message_start_option(name, value);
    message_add(reason);
    say(message());
    _exit(2);
}

void run_limits_choose_count(std::string_view n) {
    if (limits.count_chosen) refuse_second_option("count", n, limits.count_word);
    limits.count_chosen = true;
    limits.count_word = n;
    const CountLimit limit = read_count(n);
    if (limit.fault != LimitFault::NONE) refuse("count", n, count_fault_reason(limit.fault));
    limits.pulses_wanted = limit.pulses;
}

void run_limits_choose_duration(std::string_view seconds) {
    if (limits.duration_chosen) refuse_second_option("duration", seconds, limits.duration_word);
    limits.duration_chosen = true;
    limits.duration_word = seconds;
    const DurationLimit limit = read_duration(seconds);
    if (limit.fault != LimitFault::NONE) refuse("duration", seconds, duration_fault_reason(limit.fault));
    limits.end_tick = limit.end_tick;
    limits.end_ns = tick_start_ns(limits.end_tick);
    clock_read_before(limits.end_tick);
}

void run_limits_choose_summary(std::string_view) { limits.summary = true; }

void run_limits_choose_no_screen(std::string_view) {
    limits.no_screen = true;
    terminal_do_without();
}

void run_limits_note_output() { limits.output_chosen = true; }

bool run_limits_output_chosen() { return limits.output_chosen; }

void run_limits_check() {
    if (!limits.no_screen || limits.output_chosen) return;
    message_start("--no-screen needs an output to run for, --pulses=PATH, --click[=DEVICE] or --jack[=PORT,...]; see '");
    message_add(program_name);
    message_add(" --help'");
    say(message());
    _exit(2);
}

// ---- While the program runs ---------------------------------------------------

void run_limits_pulse(int32_t tick) {
    ++limits.pulses_counted;
    limits.last_pulse_tick = tick;
}

bool run_limits_reached() {
    if (limits.pulses_wanted != 0 && limits.pulses_counted >= limits.pulses_wanted) {
        limits.ticks_covered = limits.last_pulse_tick + 1;
    } else if (limits.end_ns != NO_DEADLINE && clock_ns() >= limits.end_ns) {
        limits.ticks_covered = limits.end_tick;
    } else {
        return false;
    }
    return true;
}

static int no_entries(pollfd*, int) { return 0; }
static int64_t end_deadline() { return limits.end_ns; }
static void nothing_after_wait(pollfd*, int) {}

const WaitSource run_limits_wait_source{no_entries, end_deadline, nothing_after_wait};

// ---- At every way out -------------------------------------------------------

void run_limits_finish() {
    if (!limits.summary || limits.summary_given) return;
    limits.summary_given = true;
    // A run that ended otherwise covered the ticks up to the one it ended in.
    const int64_t ticks = limits.ticks_covered >= 0 ? limits.ticks_covered : ticks_at(clock_ns()) + 1;
    char line[SUMMARY_CAPACITY];
    summary_text(limits.pulses_counted, ticks, console_rate_shown(), line, sizeof line);
    say_without_waiting(line);
}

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

static bool count_chosen = false;
static std::string_view count_word;  // in argv, for the message of a second --count
static uint64_t pulses_wanted = 0;   // 0: no --count

static bool duration_chosen = false;
static std::string_view duration_word;
static int64_t end_tick = -1;  // the tick whose edge ends the run; -1: no --duration
static int64_t end_ns = NO_DEADLINE;

static bool summary = false;
static bool no_screen = false;
static bool output_chosen = false;

// What the run did, for its end and its summary.
static uint64_t pulses_counted = 0;
static int64_t last_pulse_tick = -1;
// The ticks the run covered (0 to this - 1), once it ended by its limit; -1 before.
static int64_t ticks_covered = -1;

// ---- Choosing, before the program runs ---------------------------------------

[[noreturn]] static void refuse(const char* name, std::string_view value, const char* reason) {
    message_start_option(name, value);
    message_add(reason);
    say(message());
    _exit(2);
}

void run_limits_choose_count(std::string_view n) {
    if (count_chosen) refuse_second_option("count", n, count_word);
    count_chosen = true;
    count_word = n;
    const CountLimit limit = read_count(n);
    if (limit.fault != LimitFault::NONE) refuse("count", n, count_fault_reason(limit.fault));
    pulses_wanted = limit.pulses;
}

void run_limits_choose_duration(std::string_view seconds) {
    if (duration_chosen) refuse_second_option("duration", seconds, duration_word);
    duration_chosen = true;
    duration_word = seconds;
    const DurationLimit limit = read_duration(seconds);
    if (limit.fault != LimitFault::NONE) refuse("duration", seconds, duration_fault_reason(limit.fault));
    end_tick = limit.end_tick;
    end_ns = tick_start_ns(end_tick);
    clock_read_before(end_tick);
}

void run_limits_choose_summary(std::string_view) { summary = true; }

void run_limits_choose_no_screen(std::string_view) {
    no_screen = true;
    terminal_do_without();
}

void run_limits_note_output() { output_chosen = true; }

bool run_limits_output_chosen() { return output_chosen; }

void run_limits_check() {
    if (!no_screen || output_chosen) return;
    message_start("--no-screen needs an output to run for, --pulses=PATH or --click[=DEVICE]; see '");
    message_add(program_name);
    message_add(" --help'");
    say(message());
    _exit(2);
}

// ---- While the program runs ---------------------------------------------------

void run_limits_pulse(int32_t tick) {
    ++pulses_counted;
    last_pulse_tick = tick;
}

bool run_limits_reached() {
    if (pulses_wanted != 0 && pulses_counted >= pulses_wanted) {
        ticks_covered = last_pulse_tick + 1;
    } else if (end_ns != NO_DEADLINE && clock_ns() >= end_ns) {
        ticks_covered = end_tick;
    } else {
        return false;
    }
    return true;
}

static int no_entries(pollfd*, int) { return 0; }
static int64_t end_deadline() { return end_ns; }
static void nothing_after_wait(pollfd*, int) {}

const WaitSource run_limits_wait_source{no_entries, end_deadline, nothing_after_wait};

// ---- At every way out -------------------------------------------------------

void run_limits_finish() {
    if (!summary) return;
    static bool finished = false;
    if (finished) return;
    finished = true;
    // A run that ended otherwise covered the ticks up to the one it ended in.
    const int64_t ticks = ticks_covered >= 0 ? ticks_covered : ticks_at(clock_ns()) + 1;
    char line[SUMMARY_CAPACITY];
    summary_text(pulses_counted, ticks, console_rate_shown(), line, sizeof line);
    say_without_waiting(line);
}

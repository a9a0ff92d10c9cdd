// Runs that end by themselves and runs without a screen: --count=N,
// --duration=SECONDS, --summary, --no-screen. Without these options every
// routine here returns at once, and nothing of the run differs.
//
// A run reaches its limit at the top of the main loop's pass after the Nth
// pulse was counted (by then the status shows it and every output has it),
// or once the first tick edge at or after SECONDS has come. From that edge
// on the generator reads the tick before it: no pulse of the edge's tick is
// counted, however late the loop comes round.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/posix/wait_source.hpp"

// ---- Choosing, before the program runs ---------------------------------------
/// The action of --count=N: a refused N, or a second --count, is one line on
/// standard error and exit 2.
void run_limits_choose_count(std::string_view n);
/// The action of --duration=SECONDS, refused the same way.
void run_limits_choose_duration(std::string_view seconds);
/// The action of --summary.
void run_limits_choose_summary(std::string_view);
/// The action of --no-screen: from now on no terminal is opened or touched.
void run_limits_choose_no_screen(std::string_view);
/// An output (--pulses, --click) was chosen.
void run_limits_note_output();
/// True once an output was chosen.
bool run_limits_output_chosen();
/// Once every option was acted on: --no-screen without an output is one line
/// on standard error and exit 2. Touches no file.
void run_limits_check();

// ---- While the program runs ---------------------------------------------------
/// A pulse was counted in the tick `tick`.
void run_limits_pulse(int32_t tick);
/// True when the run has reached its limit (see the top) and is to end.
bool run_limits_reached();
/// For the wait: no entries; the duration's end as its deadline.
extern const WaitSource run_limits_wait_source;

// ---- At every way out -------------------------------------------------------
/// With --summary, after every other line at exit: the pulses counted, the
/// seconds run, the rate achieved and the rate shown, in one line.
void run_limits_finish();

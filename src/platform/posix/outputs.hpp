// What hears a pulse: one list of outputs (the stream of --pulses, the
// sound of --click, JACK's click and clock of --jack), each with the same entries, and the generator's word
// on when its next pulse is due. Without an option, an output's entries
// return at once.
#pragma once

#include <cstdint>

#include "platform/posix/wait_source.hpp"

struct Output {
    /// Before the terminal is looked for: a choice that cannot work is one
    /// line on standard error and exit 2. Changes nothing. May be null.
    void (*check)();
    /// Once the terminal is found, before it is touched: may open a device
    /// (and so create a file), and refuses the same way. May be null.
    void (*open)();
    /// Once every start-up check has passed and the terminal is in raw mode.
    void (*start)();
    /// A pulse of `tick` was counted.
    void (*hear)(int32_t tick);
    /// The generator named the tick of its next pulse: the pulses of the
    /// tick under way are all heard. May be null.
    void (*due)();
    /// Just before each wait: what waits goes out. May be null.
    void (*before_wait)();
    /// What it waits for in the wait, and what it does after it.
    const WaitSource* wait;
    /// At every way out, after the terminal's restore: its last output and
    /// its line at exit, if something went wrong.
    void (*finish)();
    /// At the end of a run that ends by itself, before the way out: waits a
    /// bounded time until what it was given has been played. May be null.
    void (*play_out)();
};

extern const Output outputs[];
extern const int OUTPUT_COUNT;

/// Each output's entry in the list's order.
void outputs_check();
void outputs_open();
void outputs_start();
void outputs_before_wait();
void outputs_finish();
void outputs_play_out();

/// The tick the generator named last for its next pulse (pulse_due_at);
/// -1 when it has not, or once the program forgot it.
int64_t outputs_due_tick();
/// A key was read: the tick named may be stale.
void outputs_forget_due_tick();

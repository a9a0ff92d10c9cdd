// The one list of outputs: every pulse the generator counts goes to each.
#include "platform/posix/outputs.hpp"

#include "platform/platform.hpp"
#include "platform/posix/click.hpp"
#include "platform/posix/clock.hpp"
#include "platform/posix/jack.hpp"
#include "platform/posix/run_limits.hpp"
#include "platform/posix/stream.hpp"

// In this order each hears a pulse, and each gives its line at exit.
const Output outputs[] = {
    // --pulses=PATH: a line for each pulse.
    {stream_check, nullptr, stream_start, stream_pulse, nullptr, stream_before_wait,
     &stream_wait_source, stream_finish, nullptr},
    // --jack[=PORT,...]: a click and a MIDI clock for each pulse, through JACK;
    // opened before the sound, whose device may be a file.
    {nullptr, jack_open, jack_start, jack_pulse, jack_pulse_due, jack_before_wait,
     &jack_wait_source, jack_finish, jack_play_out},
    // --click[=DEVICE]: a click for each pulse.
    {nullptr, click_check, click_start, click_pulse, nullptr, nullptr, &click_wait_source,
     click_finish, click_play_out},
};
const int OUTPUT_COUNT = int(sizeof outputs / sizeof outputs[0]);

void outputs_check() {
    for (const Output& output : outputs) {
        if (output.check != nullptr) output.check();
    }
}

void outputs_open() {
    for (const Output& output : outputs) {
        if (output.open != nullptr) output.open();
    }
}

void outputs_start() {
    for (const Output& output : outputs) output.start();
}

void outputs_before_wait() {
    for (const Output& output : outputs) {
        if (output.before_wait != nullptr) output.before_wait();
    }
}

void outputs_finish() {
    for (const Output& output : outputs) output.finish();
}

void outputs_play_out() {
    for (const Output& output : outputs) {
        if (output.play_out != nullptr) output.play_out();
    }
}

void pulse_emitted() {
    const int32_t tick = clock_last_tick_read();
    run_limits_pulse(tick);
    for (const Output& output : outputs) output.hear(tick);
}

// The tick the generator named last for its next pulse; -1 once a key has
// been read since (the next tick edge then stands in for it). A pulse makes
// it stale too, but also changes the screen, and the pass after it names a
// fresh tick before the loop can rest.
static int64_t due_tick = -1;

void pulse_due_at(int64_t tick) {
    due_tick = tick;
    for (const Output& output : outputs) {
        if (output.due != nullptr) output.due();
    }
}

int64_t outputs_due_tick() { return due_tick; }

void outputs_forget_due_tick() { due_tick = -1; }

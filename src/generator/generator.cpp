#include "generator/generator.hpp"

#include <cstdint>

#include "checked/checked.hpp"
#include "generator/speed_ranges.hpp"
#include "platform/platform.hpp"
#include "state/state.hpp"

void generator_step() {
    bool emit = true;
    if (in_burst_range()) {
        // A burst under way goes on at loop speed without looking at the clock.
        if (pulses_left == 0) {
            int32_t elapsed = checked_difference(read_tick_count(), mark_tick);
            if (elapsed < 1) {
                emit = false;
                pulse_due_at(int64_t(mark_tick) + 1);
            } else {
                // A fresh reading: a tick that falls between the two readings moves the window on.
                mark_tick = read_tick_count();
                pulses_left = int16_t(pulses_per_tick());
            }
        }
    } else {
        int32_t interval = ticks_per_pulse();
        int32_t elapsed = checked_difference(read_tick_count(), mark_tick);
        if (elapsed < interval) {
            emit = false;
            pulse_due_at(int64_t(mark_tick) + interval);
        } else {
            mark_tick = read_tick_count();
        }
    }
    if (emit) {
        emit_pulse();
        // Counts down in the interval range too, where nothing reads it; wraps freely there.
        pulses_left = int16_t(pulses_left - 1);
    }
}

void emit_pulse() {
    pulse_count = int16_t(pulse_count + 1);
    pulse_emitted();
}

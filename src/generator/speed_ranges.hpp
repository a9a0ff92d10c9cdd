// The two ranges of the speed and the whole numbers of ticks or pulses they
// give, as the generator and the speed keys both judge them.
#pragma once

#include <cstdint>

#include "real6/real6.hpp"
#include "state/state.hpp"

/// 18.0 ticks a second: what the pulse arithmetic counts with, not the timer's true 18.2065.
inline Extended ticks_per_second() { return single_to_extended(TICKS_PER_SECOND); }

/// True from 18.0 pulses per second up (equality counts): N pulses at the start of each tick.
inline bool in_burst_range() { return !is_less(to_extended(speed), ticks_per_second()); }

/// Burst range: pulses per tick, speed / 18 to the nearest integer (ties to even).
inline int32_t pulses_per_tick() {
    return round_to_integer(extended_quotient(to_extended(speed), ticks_per_second()));
}

/// Interval range: ticks from pulse to pulse, 18 / speed to the nearest integer (ties to even).
inline int32_t ticks_per_pulse() {
    return round_to_integer(extended_quotient(ticks_per_second(), to_extended(speed)));
}

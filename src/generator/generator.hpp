// The pulses: one every N ticks below 18 pulses per second, N per tick from 18 up.
#pragma once

/// Emits at most one pulse, if one is due by the tick count and the speed.
void generator_step();
/// Counts one pulse (pulse_count wraps from 32767 to -32768) and tells the platform.
void emit_pulse();

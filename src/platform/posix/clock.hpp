// The tick clock: tick 0's instant and the monotonic time since it.
#pragma once

#include <cstdint>
#include <ctime>

/// For deadlines in nanoseconds since start-up: none.
constexpr int64_t NO_DEADLINE = -1;

/// A way out's whole budget for its last outputs (the terminal's, the
/// stream's): what is not taken within it is given up.
constexpr int WAY_OUT_MS = 40;

/// Notes the start-up instant, tick 0.
void clock_start();
/// Tick 0 again, now, before the first tick is read: how many nanoseconds
/// later than before. Only before the program starts.
int64_t clock_restart();
/// Nanoseconds since start-up (CLOCK_MONOTONIC).
int64_t clock_ns();
/// The same for a CLOCK_MONOTONIC reading taken elsewhere (0 for one before start-up).
int64_t clock_ns_at(const timespec& reading);
/// The CLOCK_MONOTONIC time `ns_since_start` nanoseconds after start-up.
timespec clock_monotonic_at(int64_t ns_since_start);
/// The first nanosecond of the next tick: the deadline of a look once a tick.
int64_t clock_next_tick_edge();
/// The tick count now, without noting it as read; it stops at INT32_MAX.
int32_t clock_tick_now();
/// The value read_tick_count returned last (0 before the first call).
int32_t clock_last_tick_read();
/// From now on read_tick_count returns no tick from `tick` on: the tick
/// before it instead (--duration's end, which the run does not reach).
void clock_read_before(int64_t tick);

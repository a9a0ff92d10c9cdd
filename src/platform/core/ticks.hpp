// Tick arithmetic, exact: nanoseconds since start-up to timer ticks and back,
// and a tick's start to the microsecond.
#pragma once

#include <cstdint>

#include "platform/core/platform_core.hpp"

constexpr int64_t TICK_RATE_NUMERATOR = 1193182;  // ticks per second = 1193182 / 65536
constexpr int64_t TICK_RATE_DENOMINATOR = 65536;

/// floor(ns * 1193182 / (65536 * 10^9)), exact for every non-negative ns.
int64_t ticks_at(int64_t ns_since_start);
/// First nanosecond of tick k: the smallest ns with ticks_at(ns) == k.
int64_t tick_start_ns(int64_t tick);
/// The start of tick `tick` in microseconds since start-up: tick * 65536 /
/// 1193182 s to the nearest microsecond (it never falls half way).
int64_t tick_start_us(int32_t tick);

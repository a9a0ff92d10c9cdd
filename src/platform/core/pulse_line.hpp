// One line of the pulse stream: the pulse's number from 1, a blank, the start
// of the pulse's tick in seconds since start-up to the microsecond, a line
// feed. "1 0.988657\n" is the first pulse at speed 1.0 (tick 18).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/core/platform_core.hpp"

/// Room for the longest line: 20 digits, a blank, 9 digits, a point, 6 decimals, a line feed.
constexpr size_t PULSE_LINE_CAPACITY = 40;

/// Writes the line of pulse `number` at tick `tick` (0 and up) into `out`,
/// which has room for PULSE_LINE_CAPACITY bytes; returns its length.
size_t pulse_line(uint64_t number, int32_t tick, char* out);

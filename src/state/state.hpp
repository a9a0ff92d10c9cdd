// The program's working state: five variables and five constants, visible to
// every module by name. Static storage starts zero-filled; start_up sets
// quit_requested, speed and mark_tick, the rest keep their zero.
#pragma once

#include <cstdint>

#include "real6/real6.hpp"

// ---- Variables -----------------------------------------------------------
extern bool quit_requested;  // the main loop ends at its next test
extern int16_t pulse_count;  // pulses emitted; wraps from 32767 to -32768
extern Real6 speed;          // set rate in pulses per second, stored rounded
extern int32_t mark_tick;    // interval range: tick of the last pulse; burst range: tick the window opened
extern int16_t pulses_left;  // pulses still due in the burst window; unread (and free to wrap) below 18

// ---- Constants (stored bytes are what the rounding depends on) -----------
constexpr Real6 SPEED_STEP = {{0x7D, 0xCD, 0xCC, 0xCC, 0xCC, 0x4C}};  // 0.1000000000000227...
constexpr Real6 SPEED_MAX = {{0x8A, 0x00, 0x00, 0x00, 0x00, 0x7A}};   // 1000
constexpr Real6 SPEED_MIN = {{0x7D, 0xCD, 0xCC, 0xCC, 0xCC, 0x4C}};   // 0.1, the same value as the step
constexpr Real6 SPEED_START = {{0x81, 0x00, 0x00, 0x00, 0x00, 0x00}}; // 1.0
constexpr uint32_t TICKS_PER_SECOND = 0x41900000;                       // single precision 18.0, not the timer's 18.2065

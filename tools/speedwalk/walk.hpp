// The speed walker: where lists of "+" and "-" presses take the speed from
// its start value, worked out by the program's own speed_up and speed_down.
#pragma once

#include <string>
#include <string_view>

#include "real6/real6.hpp"

/// The speed one press of `sign` ('+' or '-') makes of `from`.
Real6 speed_after_press(Real6 from, char sign);
/// The speed that the presses of `line` (such as "+31 -40 -1": a sign and a
/// count of at least 1 each, separated by blanks) leave after start-up;
/// false when the line is not such a list.
bool walk_presses(std::string_view line, Real6& result);
/// `<bytes> "<shown>" <range> <n>`: the six bytes as twelve lowercase hex
/// digits (byte 0 first), the status row's speed field, interval or burst,
/// and the ticks per pulse or the pulses per tick.
std::string describe_speed(Real6 s);

// The keys and the speed they set.
#pragma once

/// Reads one key byte and acts on it: Esc quits, "+" and "-" change the
/// speed, ";" shows the help page; every other byte does nothing.
void handle_key();
/// Raises the speed by 0.1 pulses per second while it is below 1000, and
/// keeps the burst window in step: entering the burst range opens a window
/// on the current tick, a step within it adds the growth of the burst size.
void speed_up();
/// Lowers the speed by 0.1 pulses per second while it is above 0.1 (never to
/// half a step below 0.1); a result in the burst range opens a fresh window
/// with the full burst on the current tick.
void speed_down();

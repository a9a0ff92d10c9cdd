// Keys: the terminal's and --control's bytes decoded, --speed's presses ahead of them.
#pragma once

#include <cstdint>

#include "platform/core/charset.hpp"
#include "platform/posix/clock.hpp"
#include "platform/posix/wait_source.hpp"

/// Empty decoders over `charset`, one for the terminal, one for --control.
void keyboard_start(const Charset* charset);
/// Feeds each decoder whatever its source has, without waiting; reads only
/// where the last wait or read says bytes may wait, or once a tick.
void keyboard_take_input();
/// A key waits: one of --speed's presses, or a decoded key of either source.
bool keyboard_has_key();
/// The presses first, then the terminal's keys, then --control's.
uint8_t keyboard_take_key();
/// A sequence (a lone ESC among them) is begun at the terminal and waits for
/// its next bytes. One begun in --control's FIFO is never waited for: it ends
/// in the input taken once its time is up, and the wait wakes for that.
bool keyboard_sequence_pending();
/// When the terminal's pending sequence counts as ended (nanoseconds since start-up).
int64_t keyboard_sequence_deadline();
/// Ends the terminal's pending sequence if its time is up, as its bytes so far decide (a lone ESC is Esc).
void keyboard_expire_sequence();
/// For the wait: the terminal's keys; --control's FIFO, with the end of a
/// sequence begun in it and a look once a tick while the rest of a flood
/// waits. After it, each notes whether bytes may wait to be read.
extern const WaitSource keyboard_terminal_source;
extern const WaitSource keyboard_control_source;

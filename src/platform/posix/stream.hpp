// The pulse stream of --pulses: a line for each pulse, written without waiting.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/posix/wait_source.hpp"

/// The action of --pulses=PATH: notes PATH; a second --pulses is reported on
/// standard error and ends the program with 2. `path` lies in argv and ends
/// with argv's word.
void stream_choose(std::string_view path);
/// Checks the noted PATH, if any, without waiting and without changing it:
/// one that cannot be written to is reported on standard error and ends the
/// program with 2. Touches no terminal. A FIFO without a reader is opened
/// later; a pipe or a device on "-" gets a description of its own.
void stream_check();
/// Once every start-up check has passed: creates or empties a regular file.
void stream_start();
/// True with --pulses=-: standard output carries the stream.
bool stream_on_standard_output();
/// A pulse of `tick` was counted: its line waits for the next write.
void stream_pulse(int32_t tick);
/// Just before each wait: the lines since the last one, in one write.
void stream_before_wait();
/// For the wait: room for the lines that wait, while a write found none,
/// and while a FIFO waits for a reader the next tick edge. After it, writes
/// what waits if there is room, opens a FIFO that a reader has opened.
extern const WaitSource stream_wait_source;
/// At every way out, after the terminal's restore: the last write of what
/// waits, the rest of a half-written line within WAY_OUT_MS; then, if any pulse
/// was not written, one line on standard error that says how many and why.
void stream_finish();

// The sound of --click: a click for each pulse on an ALSA device, libasound loaded at run time.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/posix/clock.hpp"
#include "platform/posix/wait_source.hpp"

/// The most descriptors a sound device may have in the wait.
constexpr int CLICK_POLL_ENTRIES = 4;
/// The action of --click[=DEVICE]: notes DEVICE ("default" for a bare
/// --click); a second --click is reported on standard error and ends the
/// program with 2. `device` lies in argv, or is the default, NUL after it.
void click_choose(std::string_view device);
/// With --click, once the terminal is found: loads libasound, opens DEVICE
/// without waiting and sets it to 48000 Hz, one channel, 16-bit samples. A
/// step that fails is one line on standard error naming DEVICE, ALSA's
/// reason and what to do, and exit 2. Touches no terminal.
void click_check();
/// Once every start-up check has passed: the device's buffer filled with
/// silence; it plays. Waits (3 s at most, or until a signal comes) until the
/// device has played steadily for half a second, then takes tick 0 again:
/// the generator starts with the device's frames known. The terminal's keys
/// are not read meanwhile: they wait where they are.
void click_start();
/// A pulse of `tick` was counted: its click is placed, at its tick's start plus L.
void click_pulse(int32_t tick);
/// For the wait: the device's descriptors, at most CLICK_POLL_ENTRIES of
/// them, none without a device or while it rests, and the end of a rest.
/// After it, fills the device's buffer if it asks, and notes what it plays
/// when. An underrun is recovered; a failure ends the clicks.
extern const WaitSource click_wait_source;
/// At the end of a run that ends by itself: waits, feeding the device as the
/// program's wait does, until every click placed has been played, L plus
/// 100 ms at most, or until a signal comes.
void click_play_out();
/// At every way out, after the terminal's restore: if the clicks stopped, or
/// pulses were heard late or not at all, one line on standard error that
/// says so; then what the sound library printed, each line as one of ours
/// (the library's lines are held from click_check until the way out).
void click_finish();

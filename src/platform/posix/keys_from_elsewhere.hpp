// Keys from elsewhere than the terminal: --speed's presses and --control's FIFO.
#pragma once

#include <poll.h>
#include <cstddef>
#include <cstdint>
#include <string_view>

/// The action of --speed=RATE: notes the presses of "+" or "-" that reach
/// RATE from the start value. A RATE that is refused, or a second --speed,
/// is one line on standard error and ends the program with 2.
void control_choose_speed(std::string_view rate);
/// The action of --control=PATH: notes PATH; a second --control is reported
/// on standard error and ends the program with 2. `path` lies in argv.
void control_choose_path(std::string_view path);
/// Opens the noted PATH, if any, for reading without waiting: a FIFO, or on
/// "-" a description of our own of the pipe or FIFO on standard input.
/// Anything else, or one that cannot be opened, is reported on standard
/// error and ends the program with 2. Touches no terminal.
void control_check();
/// From now on (the main loop's first key_pressed) --speed's presses wait as keys.
void control_release_presses();
/// True while one of --speed's presses waits; false before the release.
bool control_press_waiting();
/// Takes one of them: '+' or '-'; 0 when none waits.
uint8_t control_take_press();
/// Ends the program with 2, in one line, when --control names the file that
/// `pulses_path` (--pulses's word; "-" standard output) names. Touches no file.
void control_check_apart_from(std::string_view pulses_path);
/// For the wait: --control's FIFO while it may be read, and PATH's folder
/// while it is followed; fd -1 when neither.
pollfd control_poll_entry();
/// After every wait, with what the poll reported for control_poll_entry:
/// when PATH no longer names the FIFO opened, lets it go and opens the FIFO
/// that PATH names now, if any.
void control_after_wait(short revents);
/// True while the waits must wake once a tick for --control: the rest of a
/// flood waits for the next tick, or PATH is followed without inotify.
bool control_looks_once_a_tick();
/// A generator step follows, or a key is waited for: the FIFO may be read again.
void control_let_read();
/// True while the FIFO may hold bytes that the pace holds back.
bool control_holds_back();
/// Reads at most `room` of the FIFO's bytes without waiting, at most 128 a
/// tick and one read between two control_let_read; how many.
size_t control_read_keys(uint8_t* bytes, size_t room);
/// At every way out, after the terminal's restore: if control was lost, one
/// line on standard error that says when, why, and whether it came back.
void control_finish();

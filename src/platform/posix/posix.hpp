// How the pieces of the terminal implementation call each other. The program
// sees none of this: it goes through platform/platform.hpp.
//
// The controlling terminal is opened twice: keys come from a non-blocking fd,
// the screen goes to a blocking one. Signal handlers only note flags and wake
// the wait; the flags are acted on at the safe points (key_pressed, read_key,
// end_statement). Every way out passes through terminal_restore.
#pragma once

#include <poll.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/core/charset.hpp"
#include "platform/core/key_decoder.hpp"
#include "platform/core/screen_buffer.hpp"

// ---- Identity (made by the build for each binary) -------------------------
extern const char program_name[];     // "pulsegen" or "pulsegen_b": every message starts with it
extern const char program_version[];  // the project's version, "1.0.0"

/// Writes "NAME: message" and a line feed to standard error, at once, in one write.
void say(const char* message);

// ---- Terminal (terminal.cpp) ---------------------------------------------
extern int terminal_in_fd;                   // keys; non-blocking unless it fell back to fd 0
extern int terminal_out_fd;                  // screen; blocking
extern volatile sig_atomic_t terminal_gone;  // hung up: nothing more is written to it

/// Opens the controlling terminal (or fds 0 and 1 when both are terminals);
/// without one, says so on standard error and exits with 1.
void terminal_open();
/// Raw mode and "Alt sends ESC", the settings saved first; false when the
/// terminal did not take them (nothing is then left changed).
bool terminal_enter_raw();
/// Puts back the settings and the mode saved by terminal_enter_raw; does
/// nothing when they are not in force. Safe inside a signal handler.
void terminal_restore();
/// True when this process's group owns the terminal.
bool terminal_in_foreground();
/// The terminal's size in cells; 0 x 0 when it does not say.
void terminal_size(int& columns, int& rows);
/// Writes all the bytes to the screen; a hang-up ends the program, a noted
/// ending signal abandons the rest.
void terminal_write(const char* bytes, size_t length);

// ---- Signals (signals.cpp) -----------------------------------------------
extern volatile sig_atomic_t break_noted;  // Ctrl-Break (SIGINT) waits to be acted on

/// Installs the handlers and the wake-up pipe; fault signals restore the terminal and re-raise.
void signals_install();
/// Read end of the pipe that every noted signal writes a byte to.
int signals_wake_fd();
/// Empties the wake-up pipe.
void signals_drain();
/// True when some signal is noted and not yet acted on (Ctrl-Break included).
bool signals_noted();
/// True when SIGTERM, SIGQUIT or SIGHUP is noted.
bool signals_ending();
/// Acts on noted SIGTERM/SIGQUIT/SIGHUP (ends), SIGTSTP (stops), SIGCONT
/// (raw mode again, repaint) and SIGWINCH (new size, repaint). Not on Ctrl-Break.
void signals_act();
/// Restores the terminal and ends the program by `signal` with its default action.
[[noreturn]] void end_by_signal(int signal);
/// The terminal is gone: ends the program as SIGHUP would, writing nothing more.
[[noreturn]] void end_by_hangup();

// ---- Console (console.cpp) -----------------------------------------------
extern ScreenBuffer console_screen;  // the program's screen and what the terminal shows
extern Charset console_charset;      // code page 866 to the terminal's characters and back

/// A blank screen of the terminal's size; the terminal's contents unknown.
void console_start();
/// Sends what changed, and with `sync_cursor` the cursor's position, in one write.
void console_show(bool sync_cursor);
/// Takes the terminal's new size; the next show repaints everything.
void console_resize();
/// Acts on a noted Ctrl-Break: "^C" and a line break at the cursor, waiting
/// keys discarded, exit code 255.
[[noreturn]] void console_break();
/// Output completed, a noted Ctrl-Break acted on, the cursor in place and the
/// terminal restored: ready for the process to end.
void console_finish();

// ---- Keyboard (keyboard.cpp) ---------------------------------------------
extern KeyDecoder keyboard_decoder;

/// An empty decoder over console_charset.
void keyboard_start();
/// Drops the keys typed so far, in the terminal and in the decoder.
void keyboard_discard();

// ---- Clock (clock.cpp) ---------------------------------------------------
/// Notes the start-up instant, tick 0.
void clock_start();
/// Nanoseconds since start-up (CLOCK_MONOTONIC).
int64_t clock_ns();
/// The tick count now, without noting it as read.
int32_t clock_tick_now();
/// The value read_tick_count returned last (0 before the first call).
int32_t clock_last_tick_read();

// ---- Pulse stream (pulses.cpp) -------------------------------------------
/// The action of --pulses=PATH: notes PATH; a second --pulses is reported on
/// standard error and ends the program with 2. `path` lies in argv and ends
/// with argv's word.
void pulses_choose(std::string_view path);
/// Opens the noted PATH, if any, without waiting; a FIFO that has no reader
/// yet is opened later. A PATH that cannot be written to is reported on
/// standard error and ends the program with 2. Touches no terminal.
void pulses_open();
/// What the waits poll for the stream: room for the lines that wait, while a
/// write found none; fd -1 (nothing) otherwise.
pollfd pulses_poll_entry();
/// After every wait, with what the poll reported for pulses_poll_entry:
/// writes what waits if there is room, opens a FIFO that a reader has opened.
void pulses_after_wait(short revents);
/// At every way out, after the terminal's restore: one last write of what
/// waits, without waiting; then, if any pulse was not written, one line on
/// standard error that says how many and why.
void pulses_finish();

// ---- Options (options.cpp) -----------------------------------------------
/// Acts on the command line's options, the words that begin with "--" before
/// a lone "--": --help and --version write to standard output and end the
/// program (1 when that write fails); a word that is no option of the table
/// is reported on standard error and ends it with 2. Touches no terminal.
/// The option words stay in the command line that the program scans.
void options_handle(int argc, char** argv);

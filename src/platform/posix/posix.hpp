// How the pieces of the terminal implementation call each other. The program
// sees none of this: it goes through platform/platform.hpp.
//
// The controlling terminal is opened once, non-blocking: keys are read and
// the screen is written without the program ever sitting in a read or a
// write; it waits in poll, where a signal's wake-up ends the wait. Signal
// handlers only note flags and wake the wait; the flags are acted on at the
// safe points (key_pressed, read_key, end_statement). Every way out passes
// through terminal_restore.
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
/// True when fd 1 was closed at start (/dev/null stands in for it).
bool standard_output_was_closed();

// ---- Terminal (terminal.cpp) ---------------------------------------------
extern int terminal_in_fd;                   // keys; non-blocking unless it fell back to fd 0
extern int terminal_out_fd;                  // screen and settings; non-blocking unless it is fd 1
extern volatile sig_atomic_t terminal_gone;  // hung up: nothing more is written to it
// In the foreground with our settings on. Only then is the terminal read,
// written or set: a job in the background (started with "&", continued with
// "bg") leaves it to the shell and runs on. SIGCONT, SIGTTIN and SIGTTOU clear
// it until signals_act has looked at who owns the terminal.
extern volatile sig_atomic_t terminal_held;

/// Opens the controlling terminal (or fds 0 and 1 when both are terminals);
/// without one, says so on standard error and exits with 1.
void terminal_open();
/// In the foreground: raw mode and "Alt sends ESC", the settings and the
/// modes saved first unless ours are still on, and the terminal held. In the
/// background: nothing (true). False when the terminal did not take raw mode
/// (nothing is then left changed). A signal that interrupts a settings call
/// has it made again.
bool terminal_enter_raw();
/// Puts back the settings and the mode saved by terminal_enter_raw, the
/// settings at once, the mode only if the terminal takes its bytes without
/// waiting; does nothing when they are not in force. The terminal is no
/// longer held. Safe inside a signal handler.
void terminal_restore();
/// The fd to wait on for keys; -1 (nothing to wait on) while the terminal is not held.
int terminal_keys_fd();
/// Drops the keys typed so far, while the terminal is held.
void terminal_discard_input();
enum class TerminalOwner { US, OTHERS, GONE };
/// Who owns the terminal now: our process group (or it is not our
/// controlling terminal, the fallback), another job, or nobody (hung up).
TerminalOwner terminal_owner();
/// True unless another job owns the terminal. Safe inside a signal handler.
bool terminal_in_foreground();
/// The terminal's size in cells; 0 x 0 when it does not say.
void terminal_size(int& columns, int& rows);
/// Sends the bytes while the terminal is held (else nothing), never waiting:
/// what it does not take at once is kept whole and sent when there is room.
/// A write that finds it hung up notes terminal_gone.
void terminal_write(const char* bytes, size_t length);
/// Sends what an earlier write left over, if the terminal takes it now; true
/// when nothing waits, so that new output may go.
bool terminal_ready_for_more();
/// What the waits poll for the terminal's output: room, while a backlog waits; fd -1 otherwise.
pollfd terminal_poll_entry();
/// After every wait, with what the poll reported for terminal_poll_entry.
void terminal_after_wait(short revents);
/// The last output of a way out: the backlog and the bytes, waiting for room
/// for at most 40 ms over the whole way out. What is not taken by then is
/// discarded (tcflush) and CAN ends a sequence it cut; false then.
bool terminal_write_last(const char* bytes, size_t length);
/// Writes a message to the terminal after the restore (the run-time error
/// with the stream on standard output), within the way out's 40 ms.
void terminal_say(const char* bytes, size_t length);

// ---- Signals (signals.cpp) -----------------------------------------------
extern volatile sig_atomic_t break_noted;  // Ctrl-Break (SIGINT) waits to be acted on

/// Installs the handlers and the wake-up pipe. Every catchable signal whose
/// default action ends the process ends it by that signal, the terminal
/// restored first; fault signals restore inside the handler and re-raise.
void signals_install();
/// Read end of the pipe that every noted signal writes a byte to.
int signals_wake_fd();
/// Empties the wake-up pipe.
void signals_drain();
/// Wakes the next wait, as a signal does.
void signals_wake();
/// True when some signal is noted and not yet acted on (Ctrl-Break included).
bool signals_noted();
/// True from the moment a signal that ends or stops the program is noted
/// (Ctrl-Break and SIGTSTP included) until the stop is over: from then on
/// nothing waits for the terminal to take output.
bool signals_hurry();
/// Acts on a noted ending signal (ends by it), SIGTSTP (stops), SIGCONT,
/// SIGTTIN, SIGTTOU (the terminal taken again if it is ours: raw mode, a
/// repaint) and SIGWINCH (new size, repaint). Not on Ctrl-Break. While the
/// terminal is not held, looks once a tick whether it is ours again.
void signals_act();
/// The wait's deadline (nanoseconds since start-up, -1 for none); while the
/// terminal is not held, no later than the next tick edge, when signals_act looks again.
int64_t signals_wait_deadline(int64_t deadline_ns);
/// Restores the terminal and ends the program by `signal` with its default action.
[[noreturn]] void end_by_signal(int signal);
/// The terminal is gone: ends the program as SIGHUP would, writing nothing more.
[[noreturn]] void end_by_hangup();

// ---- Console (console.cpp) -----------------------------------------------
extern ScreenBuffer console_screen;  // the program's screen and what the terminal shows
extern Charset console_charset;      // code page 866 to the terminal's characters and back

/// A blank 80x25 screen seen through the terminal; the terminal's contents unknown.
void console_start();
/// Sends what changed, and with `sync_cursor` the cursor's position, in one write.
void console_show(bool sync_cursor);
/// Sends what changed and puts the cursor where the shell's prompt is to
/// start, on a fresh line below what the terminal shows when the screen's
/// cursor is out of its sight: the last output before the program stops or ends.
void console_leave();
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
/// Checks the noted PATH, if any, without waiting and without changing it:
/// a PATH that cannot be written to is reported on standard error and ends
/// the program with 2. Touches no terminal. A FIFO without a reader is
/// opened later; a pipe or a device on "-" gets a description of its own.
void pulses_check();
/// Once every start-up check has passed: creates or empties a regular file.
void pulses_start();
/// True with --pulses=-: standard output carries the stream.
bool pulses_on_standard_output();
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

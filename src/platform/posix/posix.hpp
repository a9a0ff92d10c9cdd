// How the pieces of the terminal implementation call each other. The program
// sees none of this: it goes through platform/platform.hpp.
//
// The controlling terminal is opened once, non-blocking: keys are read and
// the screen is written without the program ever sitting in a read or a
// write, or waiting for the terminal; it waits in one poll, where a signal's
// wake-up ends the wait. Signal handlers only note flags and wake the wait;
// the notes are acted on at the safe points (key_pressed, read_key,
// end_statement). Every way out passes through exits.cpp. With --click a
// sound device joins the one wait, its descriptors beside the terminal's.
//
// ---- Who calls whom: each piece calls only those listed below it -------------
//   process       start-up, the command line, terminate, run_error
//   safe_points   key_pressed, read_key, end_statement: where noted signals are acted on
//   job_control   stop, continue, take the terminal again, look for fg, resize
//   exits         every way out; the fault handler
//   keyboard      bytes to keys (the terminal's, --control's; --speed's presses); the one wait
//   console       the screen model and what the terminal is sent
//   options       the command line's options
//   pulses        the pulse stream; each pulse is also handed to click
//   click         the sound of each pulse (libasound, loaded at run time)
//   control       keys from elsewhere: --speed's presses, --control's FIFO
//   terminal      the terminal's descriptions, settings and output
//   signals, clock, standard_fds   the leaves: they call nothing of the above
//
// ---- State at a glance: each piece of state, its one writer, what it means ----
//   writer          state                    handler?  meaning
//   signals.cpp     break_noted              yes       Ctrl-Break (SIGINT) waits to be acted on
//                   resize_noted             yes       SIGWINCH: take the new size
//                   stop_noted               yes       SIGTSTP: stop at the next safe point
//                   owner_in_question        yes       SIGCONT/TTIN/TTOU: whose is the terminal? not
//                                                      read or written until job control has looked
//                   ending_signal            yes       the signal that ends the program; 0 for none
//                   wake_pipe                yes       every handler writes a byte: ends the wait
//   terminal.cpp    held                     no        foreground, our settings on: read, write, set
//                   gone                     no        hung up: nothing more is read or written
//                   settings_changed         no        ours may be on: the restore puts them back
//                   modes_saved              no        the "Alt sends ESC" modes are saved on it
//                   backlog                  no        what the last write left over, kept whole
//                   (the restore also runs in the fault handler and at exit())
//   console.cpp     screen, charset          no        the 80x25 screen and what the terminal was sent
//   keyboard.cpp    terminal_keys            no        the terminal's bytes read, keys decoded,
//                                                      a sequence pending
//                   control_keys             no        the same for --control's bytes
//                   wake_timer               no        a timerfd that ends a long sleep on time
//   control.cpp     presses_left, press_key  no        --speed's presses not yet taken; + or -
//                   presses_released         no        the main loop began: the presses are keys
//                   control_fd, fifo_*       no        --control's FIFO, read, held open to write;
//                                                      its device and inode, which PATH must name
//                   budget_*, step_since_read no       the pace: bytes left this tick; a step came
//                   watch_fd, both_fd        no        inotify on PATH's folder; it and the FIFO
//                   times_lost, *_ns         no        when control was lost and came back
//   safe_points.cpp activity, screen seen,   no        the idle rule: what the last key_pressed saw,
//                   due_tick, tick_shown               the tick of the next pulse, the last show's
//   job_control.cpp tick_looked_at           no        the last tick a background job looked for fg
//   pulses.cpp      stream, ring, counts     no        the stream's state, its unsent lines, the losses
//   click.cpp       sound, device, clock     no        playing or stopped; the frames handed over; the
//                   pending clicks, counts   no        device's frames on the monotonic clock; L; the
//                                                      clicks not yet handed over; late, lost, underruns
//   clock.cpp       start, last_tick_read    no        tick 0's instant; what read_tick_count returned
//   standard_fds    standard_output_closed   no        fd 1 was closed at start
#pragma once

#include <poll.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "platform/core/charset.hpp"
#include "platform/core/screen_buffer.hpp"

// ---- Identity (made by the build for each binary) -------------------------
extern const char program_name[];     // "pulsegen" or "pulsegen_b": every message starts with it
extern const char program_version[];  // the project's version, "1.0.0"

/// For deadlines in nanoseconds since start-up: none.
constexpr int64_t NO_DEADLINE = -1;

// ---- Standard descriptors (standard_fds.cpp) -------------------------------
/// Opens /dev/null onto each of fds 0, 1 and 2 that is closed, before anything else is opened.
void standard_fds_make_safe();
/// True when fd 1 was closed at start.
bool standard_output_was_closed();
/// Writes "NAME: message" and a line feed to standard error, at once, in one write.
void say(const char* message);
/// As say, for the lines at exit: only if standard error takes the line within 10 ms.
void say_without_waiting(const char* message);
/// The one message line being put together for say(), at most 255 bytes:
/// "--NAME=VALUE: " first, VALUE cut short and without control bytes; then
/// its parts, added in order.
void message_start_option(const char* name, std::string_view value);
/// Starts the message line with `first_part` instead.
void message_start(std::string_view first_part);
void message_add(std::string_view part);
void message_add_number(uint64_t n);
const char* message();
/// "--NAME=VALUE: a second --NAME (the first is --NAME=FIRST); see 'PROGRAM --help'", exit 2.
[[noreturn]] void refuse_second_option(const char* name, std::string_view value, std::string_view first);

// ---- Clock (clock.cpp) -------------------------------------------------------
/// Notes the start-up instant, tick 0.
void clock_start();
/// Tick 0 again, now, before the first tick is read: how many nanoseconds
/// later than before. Only before the program starts.
int64_t clock_restart();
/// Nanoseconds since start-up (CLOCK_MONOTONIC).
int64_t clock_ns();
/// The same for a CLOCK_MONOTONIC reading taken elsewhere (0 for one before start-up).
int64_t clock_ns_at(const timespec& reading);
/// The CLOCK_MONOTONIC time `ns_since_start` nanoseconds after start-up.
timespec clock_monotonic_at(int64_t ns_since_start);
/// The tick count now, without noting it as read; it stops at INT32_MAX.
int32_t clock_tick_now();
/// The value read_tick_count returned last (0 before the first call).
int32_t clock_last_tick_read();

// ---- Signals (signals.cpp) ---------------------------------------------------
/// The handlers that note signals, and the wake-up pipe. A signal ignored at
/// start stays ignored; SIGPIPE and SIGXFSZ are ignored.
void signals_install();
/// Installs `handler` for the fault signals (SIGSEGV, SIGBUS, SIGILL,
/// SIGABRT, SIGFPE) that were not ignored at start.
void signals_install_fault_handler(void (*handler)(int, siginfo_t*, void*));
/// Notes `signal` as the ending signal, as its handler would. Safe in a handler.
void signals_note_ending(int signal);
/// Puts back the default action of `signal` and unblocks it: for a raise that ends or stops.
void signals_take_default(int signal);
/// Notes `signal` again after signals_take_default.
void signals_note_again(int signal);
/// Read end of the pipe that every noted signal writes a byte to.
int signals_wake_fd();
/// Empties the wake-up pipe.
void signals_drain();
/// True when some signal is noted and not yet acted on (Ctrl-Break included).
bool signals_noted();
/// Ctrl-Break is noted; it stays noted, since the program ends on it.
bool signals_break_noted();
/// The signal that ends the program; 0 while none is noted.
int signals_ending();
/// True from a SIGCONT, SIGTTIN or SIGTTOU until job control takes the note.
bool signals_owner_in_question();
/// Each takes its note: true when it was there.
bool signals_take_stop();
bool signals_take_resize();
bool signals_take_owner_question();

// ---- Terminal (terminal.cpp) -------------------------------------------------
/// Opens the controlling terminal, or descriptions of our own of fds 0 and 1
/// when they are terminals; without either, says so and exits with 1.
void terminal_open();
/// In the foreground: raw mode and "Alt sends ESC", the settings and the
/// modes saved first unless ours are still on, and the terminal held. In the
/// background: nothing, and true. False when the terminal did not take raw
/// mode: nothing is then left changed. A settings call that a signal
/// interrupts is made again.
bool terminal_enter_raw();
/// Puts back the saved settings at once and the saved mode if the terminal
/// takes its bytes without waiting; nothing when they are not in force. The
/// terminal is no longer held. Safe inside a signal handler.
void terminal_restore();
/// True while the terminal is held and no signal has put that in question.
bool terminal_held();
/// True once the terminal hung up; the ways out then end the program.
bool terminal_gone();
/// Notes that the terminal is gone.
void terminal_lost();
/// The fd to wait on for keys; -1 while the terminal is not held.
int terminal_keys_fd();
/// Reads at most `room` key bytes without waiting; how many. End of file or
/// an error marks the terminal gone.
size_t terminal_read_keys(uint8_t* bytes, size_t room);
/// Drops the keys typed so far, while the terminal is held.
void terminal_discard_input();
enum class TerminalOwner { US, OTHERS, GONE };
/// Who owns the terminal: our process group (or it is not our controlling
/// terminal, in the fallback), another job, or nobody (it hung up).
TerminalOwner terminal_owner();
/// True unless another job owns the terminal. Safe inside a signal handler.
bool terminal_in_foreground();
/// The terminal's size in cells; 0 x 0 when it does not say.
void terminal_size(int& columns, int& rows);
/// Sends the bytes while the terminal is held, never waiting: what it does
/// not take at once is kept whole and sent when there is room.
void terminal_write(const char* bytes, size_t length);
/// Sends what an earlier write left over if the terminal takes it now;
/// true when nothing waits, so that new output may go.
bool terminal_ready_for_more();
/// For the wait: room on the terminal while a backlog waits; fd -1 otherwise.
pollfd terminal_poll_entry();
/// After every wait, with what the poll reported for terminal_poll_entry.
void terminal_after_wait(short revents);
/// The last output of a way out: the backlog, then the bytes, waiting for
/// room 40 ms at most over the whole way out. What is not taken by then is
/// discarded (tcflush), and CAN ends the sequence that cut; false then.
bool terminal_write_last(const char* bytes, size_t length);
/// A message on the terminal after the restore, within the way out's 40 ms.
void terminal_say(const char* bytes, size_t length);

// ---- Console (console.cpp) ---------------------------------------------------
/// A blank 80x25 screen seen through the terminal; the terminal's contents
/// unknown; the charset of the locale.
void console_start();
/// Code page 866 to the terminal's characters and back.
const Charset* console_charset();
/// Sends what changed, and with `sync_cursor` the cursor's position, in one
/// write; nothing while the terminal has not taken the last one.
void console_show(bool sync_cursor);
/// Sends what changed and puts the cursor where the shell's prompt is to
/// start, on a fresh line below what the terminal shows: the last output
/// before the program stops or ends. On a terminal that does not take it in
/// time, the window is sent afresh after the discard.
void console_leave();
/// Forgets what the terminal shows and sends the whole window.
void console_repaint();
/// Takes the terminal's new size; the next show repaints everything.
void console_resize();
/// True when cells or cursor differ from `seen`, which then takes them.
bool console_contents_changed(ScreenContents& seen);

// ---- Pulse stream (pulses.cpp) -----------------------------------------------
/// The action of --pulses=PATH: notes PATH; a second --pulses is reported on
/// standard error and ends the program with 2. `path` lies in argv and ends
/// with argv's word.
void pulses_choose(std::string_view path);
/// Checks the noted PATH, if any, without waiting and without changing it:
/// one that cannot be written to is reported on standard error and ends the
/// program with 2. Touches no terminal. A FIFO without a reader is opened
/// later; a pipe or a device on "-" gets a description of its own.
void pulses_check();
/// Once every start-up check has passed: creates or empties a regular file.
void pulses_start();
/// True with --pulses=-: standard output carries the stream.
bool pulses_on_standard_output();
/// Just before each wait: the lines since the last one, in one write.
void pulses_before_wait();
/// True while a FIFO waits for a reader: the waits wake once a tick to look for one.
bool pulses_waiting_for_reader();
/// For the wait: room for the lines that wait, while a write found none; fd -1 otherwise.
pollfd pulses_poll_entry();
/// After every wait, with what the poll reported for pulses_poll_entry:
/// writes what waits if there is room, opens a FIFO that a reader has opened.
void pulses_after_wait(short revents);
/// At every way out, after the terminal's restore: the last write of what
/// waits, the rest of a half-written line within 40 ms; then, if any pulse
/// was not written, one line on standard error that says how many and why.
void pulses_finish();

// ---- Sound (click.cpp) ---------------------------------------------------------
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
/// them, into `entries`; how many. None without a device, or while it rests.
int click_poll_entries(pollfd* entries);
/// The latest the wait may last for the sound: the end of a rest; NO_DEADLINE otherwise.
int64_t click_deadline();
/// After every wait, with the entries click_poll_entries gave and what the
/// poll reported for them: fills the device's buffer if it asks, and notes
/// what it plays when. An underrun is recovered; a failure ends the clicks.
void click_after_wait(pollfd* entries, int count);
/// At every way out, after the terminal's restore: standard error is the
/// inherited one again (during click_check and from click_start on, the
/// sound library's lines are held in a pipe of the program's own).
void click_give_back_standard_error();
/// At every way out, after the terminal's restore: if the clicks stopped, or
/// pulses were heard late or not at all, one line on standard error that
/// says so; then what the sound library printed, each line as one of ours.
void click_finish();

// ---- Keys from elsewhere (control.cpp) ---------------------------------------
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

// ---- Options (options.cpp) ---------------------------------------------------
/// Acts on the command line's options, the words that begin with "--" before
/// a lone "--": --help and --version write to standard output and end the
/// program (1 when that write fails); a word that is no option of the table
/// is reported on standard error and ends it with 2, and so is a --control
/// that names --pulses's file. Touches no terminal.
/// The option words stay in the command line that the program scans.
void options_handle(int argc, char** argv);

// ---- Keyboard (keyboard.cpp) -------------------------------------------------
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
/// The one wait: sends the screen with its cursor and the stream's lines,
/// then sleeps until a key's bytes (the terminal's or --control's), a
/// signal, `deadline_ns` (NO_DEADLINE for none) or room for output that
/// found none; while the terminal is not held or a FIFO waits for its
/// reader, no later than the next tick edge.
void keyboard_wait(int64_t deadline_ns);

// ---- Ways out (exits.cpp) ----------------------------------------------------
/// The fault handler, and a restore at exit() in case anything calls it.
void exits_install();
/// A noted Ctrl-Break acted on, or else the screen's last output, the terminal
/// given back and the stream finished: ready for the process to end.
void finish_for_exit();
/// "^C" and a line break at the cursor, waiting keys discarded, exit code 255.
[[noreturn]] void end_by_break();
/// Ends the program by `signal` with its default action, everything given back first.
[[noreturn]] void end_by_signal(int signal);
/// The terminal is gone: ends the program as SIGHUP would, writing nothing more to it.
[[noreturn]] void end_by_hangup();
/// "cannot put the terminal into raw mode" on standard error, exit code 1.
[[noreturn]] void end_refusing_raw_mode();

// ---- Job control (job_control.cpp) -------------------------------------------
/// Acts on a noted ending signal (ends by it), SIGTSTP (stops), SIGCONT,
/// SIGTTIN, SIGTTOU (the terminal taken again if it is ours: raw mode, a
/// repaint), SIGWINCH (new size, repaint) and a terminal gone (ends). Not on
/// Ctrl-Break. While the terminal is not held, looks once a tick whether it
/// is ours again.
void job_control_act();

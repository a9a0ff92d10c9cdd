// The controlling terminal: its descriptions, its settings and modes, its output without waiting.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/posix/clock.hpp"
#include "platform/posix/wait_source.hpp"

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
/// From now on no terminal is opened, read, written or set, and none is
/// looked for (--no-screen, or one lost under nohup): nothing is held, and
/// nothing is gone.
void terminal_do_without();
/// True once terminal_do_without was called.
bool terminal_absent();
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
/// For the wait: room on the terminal while a backlog waits, which the wait
/// then sends; while the terminal is not held, the next tick edge.
extern const WaitSource terminal_wait_source;
/// The last output of a way out: the backlog, then the bytes, waiting for
/// room WAY_OUT_MS at most over the whole way out. What is not taken by then is
/// discarded (tcflush), and CAN ends the sequence that cut; false then.
bool terminal_write_last(const char* bytes, size_t length);
/// A message on the terminal after the restore, within the way out's budget.
void terminal_say(const char* bytes, size_t length);

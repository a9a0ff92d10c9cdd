// Every way out of the program, and the fault handler.
#pragma once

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

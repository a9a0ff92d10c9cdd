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
/// The terminal is gone. Ends the program as SIGHUP would, unless SIGHUP was
/// ignored from the start (nohup): then, with an output, the run goes on as
/// with --no-screen; without one it ends with 1 and a line on standard error.
void end_or_go_on_without_terminal();
/// The run reached its --count or --duration: the screen and every output
/// given the last pulse (the sound waited for), then the end as after Esc,
/// exit code 0.
[[noreturn]] void end_by_limit();
/// "cannot put the terminal into raw mode" on standard error, exit code 1.
[[noreturn]] void end_refusing_raw_mode();

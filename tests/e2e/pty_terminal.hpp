// A child program on a pseudo-terminal, its output read by a terminal
// emulator (libvterm), for tests and benchmarks of the real binaries.
//
// The child gets the slave as its controlling terminal and as stdin and
// stderr; its stdout is a pipe that the harness collects, so anything the
// child sends there is kept apart from the screen. Everything the child
// writes to the terminal goes into the emulator, and the emulator's answers
// (to status queries, and the keys it encodes) go back to the child, as a
// real terminal would do.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <vterm.h>

struct PtyTerminal {
    int master = -1;              // our side of the pty; -1 once closed
    int slave = -1;               // the child's side, held from pty_open until the child has it
    int stdout_pipe = -1;         // read end of the child's standard output
    pid_t pid = -1;               // the child; -1 once reaped
    VTerm* vt = nullptr;
    VTermScreen* screen = nullptr;
    bool output_ended = false;    // EIO or end of file on the master: no process holds the slave now
    bool exited = false;          // the child has been reaped
    int wait_status = 0;          // as waitpid reports it, once exited
    double cpu_seconds = 0;       // user and system time of the child, once exited
    uint64_t bytes_received = 0;  // everything read from the master so far
    std::string standard_output;  // what the child wrote to its stdout
    termios settings_at_start{};  // the terminal's settings before the child ran
    /// Called with every chunk read from the master, after it reached the emulator.
    std::function<void(const char* bytes, size_t length)> on_output;
};

// A description of the caller's for one of the child's fds 0 to 2, or none at all.
constexpr int DEFAULT_FD = -1;  // the pty's slave for fds 0 and 2, the harness's pipe for fd 1
constexpr int CLOSED_FD = -2;   // the child starts with the fd closed

struct PtyOptions {
    int rows = 25;
    int columns = 80;
    bool ignore_hangup = false;   // start the child with SIGHUP ignored, as nohup does
    std::vector<int> ignored_signals;  // these too start ignored, as a shell leaves them
    // The child's fds 0, 1 and 2: DEFAULT_FD, CLOSED_FD, or an fd of the
    // caller's, whose description the child then shares (the caller keeps its
    // copy). With fd 1 given or closed there is no pipe to collect. A caller
    // that holds a description of the slave keeps the pty's output from
    // ending: it waits for `exited`, not for wait_for_exit.
    int standard_fds[3] = {DEFAULT_FD, DEFAULT_FD, DEFAULT_FD};
    // Runs in the child last before the exec (resource limits, system call filters).
    std::function<void()> before_exec;
};

/// Opens the pty that pty_start will use, for a caller that needs its slave
/// (ptsname(t.master)) before the child runs; false if that failed.
bool pty_open(PtyTerminal& t, const PtyOptions& options = {});
/// Starts `program` with `arguments` (argv[1] on) on the pty that pty_open
/// opened, or on a fresh one; false if that failed.
bool pty_start(PtyTerminal& t, const std::string& program,
               const std::vector<std::string>& arguments, const PtyOptions& options = {});
/// Reads what has arrived within `timeout_ms` into the emulator, and reaps the child if it ended.
void pty_pump(PtyTerminal& t, int timeout_ms);
/// Pumps until `done()` holds or `deadline_ms` have passed; true if it held.
bool wait_for(PtyTerminal& t, const std::function<bool()>& done, int deadline_ms);
/// Pumps until the child has been reaped and its output has ended; true if both within the deadline.
bool wait_for_exit(PtyTerminal& t, int deadline_ms);
/// Writes raw bytes to the child's terminal, pumping its output meanwhile.
void send_bytes(PtyTerminal& t, std::string_view bytes);
/// Sends a key the way the emulator's keyboard encodes it (F1 as an xterm sends it).
void send_key(PtyTerminal& t, VTermKey key, VTermModifier modifiers = VTERM_MOD_NONE);
/// Sets a new window size on the pty (the kernel sends the child SIGWINCH) and in the emulator.
void resize(PtyTerminal& t, int rows, int columns);
/// Closes our side of the pty: the child's terminal hangs up.
void hang_up(PtyTerminal& t);
/// Kills the child if it still runs, reaps it and frees everything.
void pty_stop(PtyTerminal& t);

/// What differs between two sets of terminal settings, one item a line
/// ("input flags", "control character 3", ...); empty when they are the same.
std::string settings_changes(const termios& before, const termios& after);
/// The pty's settings now against those before the child ran, as settings_changes.
std::string settings_changed_since_start(const PtyTerminal& t);

/// Row `row` (from 1) as UTF-8, blanks at its end dropped.
std::string row_text(const PtyTerminal& t, int row);
/// The whole screen, one row a line, rows numbered, for failure messages.
std::string screen_dump(const PtyTerminal& t);
/// Cursor column and row, both counting from 1.
int cursor_column(const PtyTerminal& t);
int cursor_row(const PtyTerminal& t);

/// Monotonic time in nanoseconds.
int64_t monotonic_ns();

// What the end-to-end tests share: the name of each binary's cases, the help
// page and the two status rows as the program draws them, a scratch folder and
// readers of files and FIFOs, the ticks of the stream's lines, a run that is
// refused before the screen, and what /proc says of a process. A process may
// end between any two looks, even in the middle of one: a process that has
// gone is an answer ('?', -1, empty), never an exception.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pty_terminal.hpp"

// ---- Cases -------------------------------------------------------------------------

/// A case's name for the binary it runs: the file name ("pulsegen", "pulsegen_b").
std::string binary_name(const ::testing::TestParamInfo<const char*>& info);

// ---- The screen --------------------------------------------------------------------

/// The help page's seven rows as the screen shows them, blanks at their ends dropped.
extern const std::vector<std::string> HELP_PAGE;
/// Row 2 for a speed field as the program writes it (" 1.0", "1000.1").
std::string speed_row(const std::string& speed_field);
/// Row 1 holds a whole count ("Такт: N.", N signed) and row 2 the speed.
bool status_rows_shown(const PtyTerminal& t, const std::string& speed_field);
/// Both rows, and the cursor at rest below them (row 3, column 1).
bool status_shown(const PtyTerminal& t, const std::string& speed_field);
/// Pumps until status_shown holds, calling `meanwhile` (if any) on each look;
/// a fatal failure naming the speed and showing the screen if it did not
/// within `deadline_ms`.
void wait_for_status(PtyTerminal& t, const std::string& speed_field, int deadline_ms,
                     const std::function<void()>& meanwhile = {});

// ---- Files -------------------------------------------------------------------------

/// A scratch folder under /tmp that others may look into (mode 0755),
/// removed with all it holds, even what was made unreadable; `path` is
/// empty if it could not be made.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

/// Appends what `fd` (non-blocking: a FIFO's or a pipe's reading end) holds
/// now to `text`; true once no writer holds it (end of file).
bool take_available(int fd, std::string& text);
/// The whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
/// How many lines end in the text (its newlines).
size_t whole_lines(const std::string& text);

// ---- The stream's ticks, judged apart from the program's arithmetic ---------------

/// Tick k starts at k * 65536 / 1193182 s; in microseconds, to the nearest.
int64_t reference_us(int64_t tick);
/// The whole tick whose start, so rounded, is `us`; -1 when there is none.
int64_t tick_of(int64_t us);

/// A line of the stream: its number and the tick whose start it gives.
struct PulseLine {
    uint64_t number;
    int64_t tick;
    bool operator==(const PulseLine&) const = default;
};
/// Every line of the stream, each "N S.UUUUUU" on the tick grid; a line that
/// is not, or a part line at the end, fails the test.
std::vector<PulseLine> parse_pulse_lines(const std::string& text);
/// The numbers run 1, 2, 3... without a gap, and the ticks never go back.
void expect_gapless(const std::vector<PulseLine>& lines);

// ---- A refused run -----------------------------------------------------------------

struct Refusal {
    int exit_code = -1;
    std::string terminal;  // every byte that reached the terminal
    bool settings_kept = false;
};

/// Who runs it: ORDINARY_USER is nobody when the test runs as root, so that permissions count.
enum class RunAs { THIS_USER, ORDINARY_USER };

/// Runs the binary to its end (killed after 5 s) on a fresh pty, its
/// controlling terminal and standard streams, standard input from `input`
/// when given; what reached the terminal, the exit code, and whether the
/// terminal's settings were left as they were.
Refusal run_refused(const std::string& binary, const std::vector<std::string>& words,
                    RunAs as = RunAs::THIS_USER, const std::string& input = "");

// ---- What /proc says of a process --------------------------------------------------

/// The whole of /proc/PID/NAME ("stat", "fdinfo/3"); empty when the process
/// (or the file) is gone.
std::string proc_file(pid_t pid, const std::string& name);
/// The fields of /proc/PID/stat after the command name: field 3 (the state) first.
std::string stat_fields(pid_t pid);
/// The state letter ('R', 'S', 'T' when stopped, 'Z'...), '?' when there is no
/// such process; `parent` gets the parent's pid when there is.
char process_state(pid_t pid, pid_t* parent = nullptr);
/// User and system time in seconds (fields 14 and 15 of stat); -1 when gone.
double cpu_seconds(pid_t pid);
/// The device number of its controlling terminal (field 7 of stat), 0 for
/// none; -1 when gone.
long controlling_terminal(pid_t pid);
/// Voluntary context switches so far (how often it went to sleep); -1 when gone.
long voluntary_switches(pid_t pid);
/// A child of `parent` (the last found, for a parent with one child); -1 if none.
pid_t child_of(pid_t parent);
/// Where fd `fd` of the process leads; empty when it is closed or the process has gone.
std::string fd_target(pid_t pid, int fd);

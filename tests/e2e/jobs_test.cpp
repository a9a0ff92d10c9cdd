// Both binaries as jobs of job_shell, a small job-control shell, on a
// pseudo-terminal read by a terminal emulator: fg and bg told to the shell
// by signals, at an instant the test knows, and the job's wait status as the
// shell saw it. How soon fg brings the program back, a stop on a terminal
// too short for the cursor's row, a tick count past 32 bits in the
// background, and a terminal that hangs up while the job is in the
// background or stopped, with the shell (ignoring SIGHUP) still there.
#include "support.hpp"
#include "pty_terminal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int DEADLINE_MS = 5000;
const std::string COUNT_LABEL = "Такт: ";

void pause_ms(int ms) {
    timespec pause{ms / 1000, long(ms % 1000) * 1000000};
    nanosleep(&pause, nullptr);
}

// Reads the terminal (and whatever else `t` reads) for `ms` milliseconds.
void pump_for(PtyTerminal& t, int ms) {
    wait_for(t, [] { return false; }, ms);
}

struct Jobs : ::testing::TestWithParam<const char*> {
    std::string binary = GetParam();
    std::string name = binary.substr(binary.find_last_of('/') + 1);
    PtyTerminal t;
    pid_t job = -1;

    void TearDown() override {
        if (job > 0 && process_state(job) != '?') kill(job, SIGKILL);
        pty_stop(t);
    }

    // Starts job_shell with `arguments` and waits until it names its job.
    void start(const std::vector<std::string>& arguments, PtyOptions options = {}) {
        ASSERT_TRUE(pty_start(t, JOB_SHELL_PATH, arguments, options));
        std::smatch m;
        ASSERT_TRUE(wait_for(
            t, [&] { return std::regex_search(t.standard_output, m, std::regex("^job ([0-9]+)\n")); },
            DEADLINE_MS))
            << "job_shell said \"" << t.standard_output << "\"";
        job = pid_t(std::stoi(m[1].str()));
    }

    void fg() { kill(t.pid, SIGUSR1); }
    void bg() { kill(t.pid, SIGUSR2); }

    void wait_for_status(const std::string& speed_field, int deadline_ms = DEADLINE_MS) {
        ::wait_for_status(t, speed_field, deadline_ms);
    }

    // Forgets what the emulator shows: only a repaint brings the status back.
    void wipe_the_screen() {
        const char wipe[] = "\x1b[H\x1b[2J";
        vterm_input_write(t.vt, wipe, sizeof wipe - 1);
        vterm_screen_flush_damage(t.screen);
    }

    void wait_for_state(char state) {
        ASSERT_TRUE(wait_for(t, [&] { return process_state(job) == state; }, DEADLINE_MS))
            << "the job's state is '" << process_state(job) << "', not '" << state << "'";
    }

    void wait_until_running() {
        ASSERT_TRUE(wait_for(
            t, [&] { return process_state(job) != 'T' && process_state(job) != '?'; }, DEADLINE_MS))
            << "the job's state is '" << process_state(job) << "'";
    }

    // SIGTSTP; back once the shell has the terminal again.
    void stop_the_job() {
        kill(job, SIGTSTP);
        ASSERT_NO_FATAL_FAILURE(wait_for_state('T'));
        ASSERT_TRUE(wait_for(t, [&] { return tcgetpgrp(t.master) == t.pid; }, DEADLINE_MS))
            << "the shell did not take the terminal back";
    }

    // The job's wait status as the shell reported it; -1 if it did not within the deadline.
    int job_wait_status() {
        std::smatch m;
        const std::regex line("\nwait status (-?[0-9]+)\n");
        if (!wait_for(t, [&] { return std::regex_search(t.standard_output, m, line); }, DEADLINE_MS))
            return -1;
        return std::stoi(m[1].str());
    }

    void quit_and_expect_zero() {
        send_bytes(t, "\x1b");
        const int status = job_wait_status();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    }
};

// Nothing tells a job that runs in the background of a fg (bash sends it no
// SIGCONT); the program looks each tick, so the repaint comes within two
// ticks, 110 ms. The median of nine keeps a busy machine's delays out, and
// its bound, 150 ms, still tells a look each tick from one every 18 ticks.
TEST_P(Jobs, FgOfARunningJobRepaintsWithinTwoTicks) {
    ASSERT_NO_FATAL_FAILURE(start({"-b", "-", binary}));
    pump_for(t, 300);
    EXPECT_EQ(t.bytes_received, 0u) << "the job wrote from the background";
    std::vector<double> ms;
    for (int round = 0; round < 9; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        wipe_the_screen();
        const int64_t asked = monotonic_ns();
        fg();
        ASSERT_NO_FATAL_FAILURE(wait_for_status(" 1.0"));
        ms.push_back(double(monotonic_ns() - asked) / 1e6);
        ASSERT_NO_FATAL_FAILURE(stop_the_job());
        bg();
        ASSERT_NO_FATAL_FAILURE(wait_until_running());
        pause_ms(150 + 37 * round % 110);  // each fg at another point of the tick
    }
    std::string times;
    for (double m : ms) times += std::to_string(int(m)) + " ";
    std::printf("fg to repaint, ms: %s\n", times.c_str());
    std::sort(ms.begin(), ms.end());
    // A look every 18 ticks instead of every tick puts it at hundreds of ms.
    EXPECT_LT(ms[4], 150) << "ms: " << times;
    fg();
    wait_for_status(" 1.0");
    quit_and_expect_zero();
}

// Every stop gives the shell the terminal as it was, the second as the
// first, and every fg takes it back in raw mode and repaints.
TEST_P(Jobs, EveryStopGivesTheTerminalBackAndEveryFgTakesItAgain) {
    ASSERT_NO_FATAL_FAILURE(start({"-", binary}));
    ASSERT_NO_FATAL_FAILURE(wait_for_status(" 1.0"));
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("stop " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(stop_the_job());
        EXPECT_EQ(settings_changed_since_start(t), "") << "while stopped";
        wipe_the_screen();
        fg();
        ASSERT_NO_FATAL_FAILURE(wait_until_running());
        ASSERT_NO_FATAL_FAILURE(wait_for_status(" 1.0"));
        EXPECT_NE(settings_changed_since_start(t), "") << "raw mode after fg";
    }
    quit_and_expect_zero();
}

// After 2^31 ticks (3.7 years) the count stays at its top. The program's
// wait until the next tick edge must not turn into no wait at all, nor its
// look for fg into none.
TEST_P(Jobs, WithTheTickCountAtItsTopAJobInTheBackgroundSleepsAndTakesTheTerminalAtFg) {
    ASSERT_NO_FATAL_FAILURE(
        start({"-b", "-", "/usr/bin/env", std::string("LD_PRELOAD=") + CLOCK_LEAP_SHIM, binary}));
    pause_ms(300);
    const double cpu_before = cpu_seconds(job);
    ASSERT_GE(cpu_before, 0) << "the job has gone";
    pause_ms(1000);
    const double cpu = cpu_seconds(job) - cpu_before;
    EXPECT_LT(cpu, 0.2) << "spinning in the background: " << cpu << " s of CPU in a second";
    fg();
    wait_for_status(" 1.0", 1000);
    quit_and_expect_zero();
}

struct Size {
    int columns, rows;
};

// At 80x2 and 80x1 the cursor's row 3 is out of sight: the prompt's fresh line
// must come below what the window shows, the rows above it scrolled up.
TEST_P(Jobs, AStopOnATerminalTooShortForTheCursorsRowLeavesThePromptBelowTheStatus) {
    for (const Size size : {Size{80, 2}, Size{80, 1}}) {
        SCOPED_TRACE(std::to_string(size.columns) + "x" + std::to_string(size.rows));
        PtyOptions options;
        options.columns = size.columns;
        options.rows = size.rows;
        ASSERT_NO_FATAL_FAILURE(start({"-", binary}, options));
        ASSERT_TRUE(wait_for(
            t,
            [&] {
                return row_text(t, 1).rfind(COUNT_LABEL, 0) == 0 &&
                       (size.rows < 2 || row_text(t, 2) == speed_row(" 1.0"));
            },
            DEADLINE_MS))
            << screen_dump(t);
        ASSERT_NO_FATAL_FAILURE(stop_the_job());
        pump_for(t, 100);
        if (size.rows == 2) {
            EXPECT_EQ(row_text(t, 1), speed_row(" 1.0")) << screen_dump(t);
            EXPECT_EQ(row_text(t, 2), "") << screen_dump(t);
        } else {
            EXPECT_EQ(row_text(t, 1), "") << screen_dump(t);
        }
        EXPECT_EQ(cursor_row(t), size.rows) << screen_dump(t);
        EXPECT_EQ(cursor_column(t), 1) << screen_dump(t);
        EXPECT_EQ(settings_changed_since_start(t), "");
        kill(job, SIGKILL);
        pty_stop(t);
        t = PtyTerminal{};
    }
}

// ---- A terminal that hangs up without a SIGHUP for the job ----------------------
//
// The shell outlives the hang-up, so the kernel sends the job nothing; the
// terminal itself says it has gone (EIO from every call). The job then ends
// as a hang-up ends it, the pulse stream's last write and its line at exit
// included. The reader pauses, so that lines wait in the program's buffer.

struct Gone : Jobs {
    TempDir scratch;
    std::string dir;
    std::string fifo;
    std::string errors;  // the job's standard error
    int reader = -1;
    std::string stream;

    void SetUp() override {
        ASSERT_FALSE(scratch.path.empty());
        dir = scratch.path;
        fifo = dir + "/pulses";
        errors = dir + "/errors";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        ASSERT_EQ(fcntl(reader, F_SETPIPE_SZ, 4096), 4096);
    }

    void TearDown() override {
        Jobs::TearDown();
        if (reader >= 0) close(reader);
    }

    // Reads what the FIFO holds; true once no writer holds it.
    bool take_stream() { return take_available(reader, stream); }

    // At 1000.1 with the reader paused; stopped by SIGTSTP, and with `in_background`
    // continued in the background.
    void start_and_put_away(bool in_background) {
        ASSERT_NO_FATAL_FAILURE(start({errors, binary, "--pulses=" + fifo}));
        // In raw mode first: before it, the terminal would keep one line of 4095 keys.
        ASSERT_NO_FATAL_FAILURE(wait_for_status(" 1.0"));
        send_bytes(t, std::string(9991, '+'));
        ASSERT_NO_FATAL_FAILURE(wait_for_status("1000.1"));
        pump_for(t, 1000);  // some 12 kB of lines: 4 kB fill the FIFO, the rest waits
        ASSERT_NO_FATAL_FAILURE(stop_the_job());
        if (in_background) {
            bg();
            ASSERT_NO_FATAL_FAILURE(wait_until_running());
            pump_for(t, 300);
        }
    }

    void expect_ended_as_by_a_hang_up() {
        const int status = job_wait_status();
        ASSERT_NE(status, -1) << "the job did not end; its standard error:\n" << read_file(errors);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP)
            << "wait status " << status << "; the job's standard error:\n" << read_file(errors);
    }

    // The stream's lines without a gap, and the line at exit counting the rest.
    void expect_every_line_accounted_for() {
        ASSERT_TRUE(wait_for(t, [&] { return take_stream(); }, DEADLINE_MS)) << "the stream never ended";
        const std::string whole = stream.substr(0, stream.rfind('\n') + 1);  // the last may be cut
        long lines = 0;
        for (size_t start = 0, end; (end = whole.find('\n', start)) != std::string::npos; start = end + 1) {
            ASSERT_EQ(whole.compare(start, std::to_string(lines + 1).size() + 1,
                                    std::to_string(lines + 1) + " "),
                      0)
                << "line " << lines + 1 << ": " << whole.substr(start, end - start);
            ++lines;
        }
        std::smatch m;
        const std::string said = read_file(errors);
        ASSERT_TRUE(std::regex_match(said, m,
                                     std::regex(name + ": --pulses=" + fifo +
                                                ": ([0-9]+) of ([0-9]+) pulses not written: "
                                                "([0-9]+) still buffered at exit\n")))
            << "the job's standard error: \"" << said << "\"";
        EXPECT_EQ(m[1].str(), m[3].str());
        EXPECT_EQ(lines + std::stol(m[1].str()), std::stol(m[2].str())) << "lines lost unaccounted";
    }
};

TEST_P(Gone, AJobInTheBackgroundEndsAsByAHangUp) {
    ASSERT_NO_FATAL_FAILURE(start_and_put_away(true));
    hang_up(t);
    expect_ended_as_by_a_hang_up();
    expect_every_line_accounted_for();
}

TEST_P(Gone, AStoppedJobContinuedEndsAsByAHangUpAndWritesWhatItCan) {
    ASSERT_NO_FATAL_FAILURE(start_and_put_away(false));
    take_stream();  // room in the FIFO, which only the stopped job could fill
    const size_t taken_while_stopped = stream.size();
    hang_up(t);
    pause_ms(100);  // as if someone continued it a while later
    kill(job, SIGCONT);
    expect_ended_as_by_a_hang_up();
    expect_every_line_accounted_for();
    EXPECT_GT(stream.size(), taken_while_stopped) << "no last write into the room the reader made";
}

INSTANTIATE_TEST_SUITE_P(Binaries, Jobs, ::testing::Values(PULSEGEN_PATH, PULSEGEN_B_PATH), binary_name);
INSTANTIATE_TEST_SUITE_P(Binaries, Gone, ::testing::Values(PULSEGEN_PATH, PULSEGEN_B_PATH), binary_name);

}  // namespace

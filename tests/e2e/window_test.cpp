// Both binaries on terminals of every size: the terminal is a window onto the
// PC's 80x25 screen, showing its top-left part, and the shell's prompt comes
// back on a fresh line below what was shown. Besides: keys that arrive in one
// long read, a start without a terminal, and the cap on the argument count.
#include "support.hpp"
#include "pty_terminal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int DEADLINE_MS = 5000;

const std::string COUNT_LABEL = "Такт: ";

// Pumps the terminal for `ms` milliseconds.
void pump_for(PtyTerminal& t, int ms) {
    const int64_t end = monotonic_ns() + int64_t{ms} * 1000000;
    while (monotonic_ns() < end) pty_pump(t, 5);
}

// True once the process has stopped.
bool stopped(pid_t pid) { return process_state(pid) == 'T'; }

// ---- The window onto the screen ----------------------------------------------

struct Size {
    int columns, rows;
};

// What a terminal `columns` wide shows of a row of the screen: its first
// `columns` characters, blanks at the end dropped (as row_text gives rows).
std::string cut(const std::string& text, int columns) {
    size_t end = 0;
    for (int shown = 0; shown < columns && end < text.size(); ++shown) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    std::string row = text.substr(0, end);
    row.erase(row.find_last_not_of(' ') + 1);
    return row;
}

// The count row as the window shows it: "Такт: N." cut to the width, for
// the N that the row's digits (if any are in sight) say.
bool count_row_in_window(const std::string& row, int columns) {
    if (row.compare(0, std::min(row.size(), COUNT_LABEL.size()), COUNT_LABEL, 0,
                    std::min(row.size(), COUNT_LABEL.size())) != 0)
        return false;
    long count = 0;
    if (row.size() > COUNT_LABEL.size())
        count = std::strtol(row.c_str() + COUNT_LABEL.size(), nullptr, 10);
    return row == cut(COUNT_LABEL + std::to_string(count) + ".", columns);
}

// A binary on a terminal of some size, and what the terminal should show.
struct OnTerminal : ::testing::Test {
    PtyTerminal t;

    void TearDown() override { pty_stop(t); }

    void start(const char* program, Size size, const std::vector<std::string>& arguments = {}) {
        PtyOptions options;
        options.columns = size.columns;
        options.rows = size.rows;
        ASSERT_TRUE(pty_start(t, program, arguments, options));
    }

    // Exactly the top-left part of the status that fits `size`, every other
    // cell blank, and the cursor at rest: below the status, or at the
    // nearest cell of the window to it.
    bool status_in_window(Size size, const std::string& speed_field) {
        if (!count_row_in_window(row_text(t, 1), size.columns)) return false;
        if (size.rows >= 2 && row_text(t, 2) != cut(speed_row(speed_field), size.columns))
            return false;
        for (int row = 3; row <= size.rows; ++row)
            if (row_text(t, row) != "") return false;
        return cursor_column(t) == 1 && cursor_row(t) == std::min(3, size.rows);
    }

    void wait_for_status_in(Size size, const std::string& speed_field) {
        ASSERT_TRUE(wait_for(t, [&] { return status_in_window(size, speed_field); }, DEADLINE_MS))
            << "expected the status with speed field \"" << speed_field << "\" in a window of "
            << size.columns << "x" << size.rows << "; screen:\n"
            << screen_dump(t);
    }

    void resize_to(Size size) { resize(t, size.rows, size.columns); }

    // The window after the program has left: the status rows shown, then the
    // prompt's fresh line at the screen's row 3 where the cursor was, or, on a
    // terminal too short for that row, at the bottom with the rows above it
    // scrolled up.
    void expect_left_below_the_status(Size size, const std::string& speed_field) {
        const int first = std::max(1, 4 - size.rows);  // the screen's row at the window's top
        for (int row = 1; row <= size.rows; ++row) {
            const int screen_row = first + row - 1;
            const std::string text = row_text(t, row);
            if (screen_row == 1) {
                EXPECT_TRUE(count_row_in_window(text, size.columns)) << screen_dump(t);
            } else if (screen_row == 2) {
                EXPECT_EQ(text, cut(speed_row(speed_field), size.columns)) << screen_dump(t);
            } else {
                EXPECT_EQ(text, "") << "row " << row << " of\n" << screen_dump(t);
            }
        }
        EXPECT_EQ(cursor_column(t), 1) << screen_dump(t);
        EXPECT_EQ(cursor_row(t), std::min(3, size.rows)) << screen_dump(t);
    }

    // Every setting of the terminal is as it was before the program started.
    void expect_settings_restored() { EXPECT_EQ(settings_changed_since_start(t), ""); }
};

struct Binary : OnTerminal, ::testing::WithParamInterface<const char*> {};
struct Window : OnTerminal, ::testing::WithParamInterface<std::tuple<const char*, Size>> {};

constexpr Size PC_SIZE = {80, 25};

TEST_P(Binary, KeysOwedByAnExpiredSequenceAndAFullReadAllArrive) {
    start(GetParam(), PC_SIZE);
    wait_for_status_in(PC_SIZE, " 1.0");
    // ESC O is Alt+O (0, 24) once its 100 ms are up. The program reads it and
    // waits for those 100 ms; stopped meanwhile, it finds them over when it
    // goes on, with the NULs (0, 3 each) and the "+" waiting behind.
    send_bytes(t, "\x1bO");
    pump_for(t, 20);
    kill(t.pid, SIGSTOP);
    ASSERT_TRUE(wait_for(t, [&] { return stopped(t.pid); }, DEADLINE_MS));
    send_bytes(t, std::string(127, '\0') + "+");
    pump_for(t, 150);
    kill(t.pid, SIGCONT);
    wait_for_status_in(PC_SIZE, " 1.1");
}

// Pumps until no byte has come for `quiet_ms`, for two seconds at most: the
// start's last bytes (on a 1x1 terminal the cursor's move back to its cell
// after the first paint) are in.
void wait_for_quiet(PtyTerminal& t, int quiet_ms) {
    const int64_t give_up = monotonic_ns() + 2000000000;
    uint64_t seen = t.bytes_received;
    int64_t quiet_since = monotonic_ns();
    while (monotonic_ns() - quiet_since < int64_t{quiet_ms} * 1000000 && monotonic_ns() < give_up) {
        pty_pump(t, 5);
        if (t.bytes_received != seen) {
            seen = t.bytes_received;
            quiet_since = monotonic_ns();
        }
    }
}

// Bytes the program sent in bursts (20 ms of silence apart) that left every
// row of the window as it was: output between pulses.
uint64_t bytes_changing_nothing(PtyTerminal& t, int seconds) {
    auto window_text = [&] {
        int rows = 0, columns = 0;
        vterm_get_size(t.vt, &rows, &columns);
        std::string text;
        for (int row = 1; row <= rows; ++row) text += row_text(t, row) + "\n";
        return text;
    };
    std::string before_burst = window_text(), last = before_burst;
    int64_t last_output = 0;
    uint64_t burst_bytes = 0, wasted = 0;
    t.on_output = [&](const char*, size_t length) {
        const int64_t now = monotonic_ns();
        if (burst_bytes > 0 && now - last_output > 20000000) {
            if (last == before_burst) wasted += burst_bytes;
            before_burst = last;
            burst_bytes = 0;
        }
        burst_bytes += length;
        last_output = now;
        last = window_text();
    };
    pump_for(t, seconds * 1000);
    pump_for(t, 30);  // the last burst ends
    t.on_output = nullptr;
    if (burst_bytes > 0 && last == before_burst) wasted += burst_bytes;
    return wasted;
}

TEST_P(Window, ShowsTheTopLeftOfTheStatusWritesNothingBetweenPulsesAndEndsBelowIt) {
    const Size size = std::get<1>(GetParam());
    start(std::get<0>(GetParam()), size);
    wait_for_status_in(size, " 1.0");
    wait_for_quiet(t, 100);
    EXPECT_EQ(bytes_changing_nothing(t, 3), 0u) << screen_dump(t);
    EXPECT_TRUE(status_in_window(size, " 1.0")) << screen_dump(t);

    send_bytes(t, "+");
    if (size.columns >= 21 && size.rows >= 2) wait_for_status_in(size, " 1.1");
    // A window too small to show the speed's last digit: seen through a whole one.
    resize_to(PC_SIZE);
    wait_for_status_in(PC_SIZE, " 1.1");
    resize_to(size);
    wait_for_status_in(size, " 1.1");

    send_key(t, VTERM_KEY_ESCAPE);
    ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS)) << screen_dump(t);
    ASSERT_TRUE(WIFEXITED(t.wait_status)) << "wait status " << t.wait_status;
    EXPECT_EQ(WEXITSTATUS(t.wait_status), 0);
    expect_left_below_the_status(size, " 1.1");
    expect_settings_restored();
}

TEST_P(Binary, AfterEachResizeTheWindowShowsOnlyTheStatus) {
    // A narrower window once wrapped the status onto row 3, and growing again
    // left those pieces there.
    start(GetParam(), PC_SIZE);
    wait_for_status_in(PC_SIZE, " 1.0");
    for (const Size size : {Size{30, 25}, Size{80, 25}, Size{10, 3}, Size{200, 60}}) {
        SCOPED_TRACE(std::to_string(size.columns) + "x" + std::to_string(size.rows));
        // Left over from before, as far as the emulator is concerned: only a
        // repaint that clears the whole terminal takes it away.
        const std::string leftover = "\x1b[1;12Hleft\x1b[3;1Hleft\x1b[2;90Hleft\x1b[25;1Hleft";
        vterm_input_write(t.vt, leftover.data(), leftover.size());
        vterm_screen_flush_damage(t.screen);
        resize_to(size);
        wait_for_status_in(size, " 1.0");
    }
}

TEST_P(Binary, ASignalOnAShortTerminalLeavesThePromptBelowTheStatus) {
    // At 80x2 the cursor's row 3 is out of sight: the prompt must not take row 2.
    const Size size{80, 2};
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        t = PtyTerminal{};
        start(GetParam(), size);
        wait_for_status_in(size, " 1.0");
        kill(t.pid, signal);
        ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS)) << screen_dump(t);
        if (signal == SIGINT) {
            ASSERT_TRUE(WIFEXITED(t.wait_status)) << "wait status " << t.wait_status;
            EXPECT_EQ(WEXITSTATUS(t.wait_status), 255);
        } else {
            ASSERT_TRUE(WIFSIGNALED(t.wait_status)) << "wait status " << t.wait_status;
            EXPECT_EQ(WTERMSIG(t.wait_status), signal);
        }
        // At rest "^C" goes to row 3, out of sight. A signal that lands while
        // the status is being written (seldom) ends at the cursor inside it,
        // behind some statement of it, or behind a "^C" that shows.
        const bool inside_the_status = cursor_row(t) == 1 || cursor_column(t) != 1 ||
                                       row_text(t, 1).find("^C") != std::string::npos ||
                                       row_text(t, 2).find("^C") != std::string::npos;
        if (!inside_the_status) expect_left_below_the_status(size, " 1.0");
        expect_settings_restored();
        pty_stop(t);
    }
}

// Runs the binary without a controlling terminal (a new session, standard
// input from /dev/null) and gives what it wrote to standard error.
std::string run_without_terminal(const char* program, int* wait_status) {
    int error_pipe[2];
    if (pipe(error_pipe) != 0) return "";
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(error_pipe[1], STDERR_FILENO);
        close(error_pipe[0]);
        close(error_pipe[1]);
        execl(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(error_pipe[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(error_pipe[0], buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
    close(error_pipe[0]);
    waitpid(pid, wait_status, 0);
    return text;
}

TEST_P(Binary, WithoutATerminalSaysSoUnderItsOwnNameAndEndsWithOne) {
    const std::string path = GetParam();
    const std::string name = path.substr(path.find_last_of('/') + 1);
    int wait_status = 0;
    EXPECT_EQ(run_without_terminal(GetParam(), &wait_status),
              name + ": needs a terminal to run on\n");
    ASSERT_TRUE(WIFEXITED(wait_status)) << "wait status " << wait_status;
    EXPECT_EQ(WEXITSTATUS(wait_status), 1);
}

TEST_P(Binary, ArgumentsPastThe32767thAreNotScanned) {
    // "/?" as argument 32767 is still seen; as argument 32768 it is not, and
    // the status comes at once instead of the help page, which would wait for
    // a key. The first 32767 are scanned however many follow them.
    struct Case {
        int xs_before;
        int xs_after;
        bool help;
    };
    for (const Case c : {Case{32766, 0, true}, Case{32767, 0, false}, Case{0, 32768, true}}) {
        SCOPED_TRACE(std::to_string(c.xs_before) + " arguments before \"/?\", " +
                     std::to_string(c.xs_after) + " after it");
        t = PtyTerminal{};
        std::vector<std::string> arguments(size_t(c.xs_before), "x");
        arguments.push_back("/?");
        arguments.insert(arguments.end(), size_t(c.xs_after), "x");
        start(GetParam(), PC_SIZE, arguments);
        if (c.help) {
            ASSERT_TRUE(wait_for(t, [&] { return row_text(t, 1) == "Справка."; }, DEADLINE_MS))
                << screen_dump(t);
            send_bytes(t, " ");
        }
        wait_for_status_in(PC_SIZE, " 1.0");
        pty_stop(t);
    }
}

INSTANTIATE_TEST_SUITE_P(Binaries, Binary, ::testing::Values(PULSEGEN_PATH, PULSEGEN_B_PATH),
                         binary_name);

const Size SIZES[] = {{1, 1},  {80, 1}, {80, 2},  {20, 3},   {38, 3},
                      {40, 3}, {19, 4}, {80, 25}, {300, 100}};

std::string binary_and_size(const ::testing::TestParamInfo<std::tuple<const char*, Size>>& info) {
    std::string path = std::get<0>(info.param);
    const Size size = std::get<1>(info.param);
    return path.substr(path.find_last_of('/') + 1) + "_" + std::to_string(size.columns) + "x" +
           std::to_string(size.rows);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Window,
                         ::testing::Combine(::testing::Values(PULSEGEN_PATH, PULSEGEN_B_PATH),
                                            ::testing::ValuesIn(SIZES)),
                         binary_and_size);

}  // namespace

// Both binaries on a pseudo-terminal where the terminal does something rare:
// a settings call interrupted by a signal at the start, and, without a
// controlling terminal (the fallback to standard input and output), another
// reader of the same terminal that takes a key the program saw waiting.
// The rare thing is brought about by a shim loaded into the program
// (LD_PRELOAD), at the one instant that matters.
#include "support.hpp"
#include "pty_terminal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int DEADLINE_MS = 5000;

struct TerminalEdges : ::testing::TestWithParam<const char*> {
    PtyTerminal t;

    void TearDown() override { pty_stop(t); }

    // Starts `program` on a fresh pty with `shim` loaded into it (and into
    // whatever execs it); the test's own environment stays without.
    void start_with_shim(const char* shim, const std::string& program,
                         const std::vector<std::string>& arguments) {
        setenv("LD_PRELOAD", shim, 1);
        const bool started = pty_start(t, program, arguments);
        unsetenv("LD_PRELOAD");
        ASSERT_TRUE(started);
    }

    bool status_shown(const std::string& speed_field) {
        return std::regex_match(row_text(t, 1), std::regex("Такт: [0-9]+\\.")) &&
               row_text(t, 2) == speed_row(speed_field) && cursor_row(t) == 3 && cursor_column(t) == 1;
    }

    void wait_for_status(const std::string& speed_field) {
        ASSERT_TRUE(wait_for(t, [&] { return status_shown(speed_field); }, DEADLINE_MS))
            << "expected the speed \"" << speed_field << "\"; screen:\n" << screen_dump(t);
    }

    long shown_count() {
        std::smatch m;
        const std::string row = row_text(t, 1);
        return std::regex_match(row, m, std::regex("Такт: ([0-9]+)\\.")) ? std::stol(m[1].str()) : -1;
    }

    void quit_and_expect_zero() {
        send_key(t, VTERM_KEY_ESCAPE);
        ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS)) << screen_dump(t);
        ASSERT_TRUE(WIFEXITED(t.wait_status)) << "wait status " << t.wait_status;
        EXPECT_EQ(WEXITSTATUS(t.wait_status), 0);
        EXPECT_EQ(settings_changed_since_start(t), "");
    }
};

TEST_P(TerminalEdges, ARawModeCallInterruptedAtTheStartIsMadeAgain) {
    ASSERT_NO_FATAL_FAILURE(start_with_shim(TCSETATTR_EINTR_SHIM, GetParam(), {}));
    wait_for_status(" 1.0");
    termios now{};
    ASSERT_EQ(tcgetattr(t.master, &now), 0);
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG), 0u) << "not in raw mode";
    send_bytes(t, "+");  // no Enter: raw mode hands the key over at once
    wait_for_status(" 1.1");
    quit_and_expect_zero();
}

// A terminal driver may report success for a change of settings that took
// only in part: the program reads the settings back, finds raw mode not all
// there, puts the user's settings back and refuses to run.
TEST_P(TerminalEdges, ARawModeThatTookOnlyInPartIsRefusedWithTheSettingsPutBack) {
    ASSERT_NO_FATAL_FAILURE(start_with_shim(TCSETATTR_PARTIAL_SHIM, GetParam(), {}));
    ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS)) << "still running:\n" << screen_dump(t);
    ASSERT_TRUE(WIFEXITED(t.wait_status)) << "wait status " << t.wait_status;
    EXPECT_EQ(WEXITSTATUS(t.wait_status), 1);
    EXPECT_NE(screen_dump(t).find("cannot put the terminal into raw mode"), std::string::npos)
        << screen_dump(t);
    EXPECT_EQ(settings_changed_since_start(t), "");
}

// The program's poll sees the key, the other reader takes it, and the
// program's read finds nothing: a read on the shared, blocking standard
// input would wait there for the next key, the count standing still.
TEST_P(TerminalEdges, WithoutAControllingTerminalAKeyTakenByAnotherReaderHoldsNothingUp) {
    // setsid leaves the new session without a controlling terminal; standard
    // output goes back to the terminal, where the fallback looks for it.
    ASSERT_NO_FATAL_FAILURE(start_with_shim(STEAL_KEY_SHIM, "/usr/bin/setsid",
                                            {"-w", "/bin/sh", "-c", "exec \"$0\" >&2", GetParam()}));
    wait_for_status(" 1.0");
    const pid_t program = child_of(t.pid);
    ASSERT_GT(program, 0);
    ASSERT_EQ(controlling_terminal(program), 0) << "the program has a controlling terminal";

    const long count = shown_count();
    send_bytes(t, "+");  // taken by the other reader
    EXPECT_TRUE(wait_for(t, [&] { return shown_count() >= count + 2; }, 3500))
        << "the count stood still after the key was taken:\n" << screen_dump(t);
    EXPECT_EQ(row_text(t, 2), speed_row(" 1.0")) << "the taken key counted";
    send_bytes(t, "+");
    wait_for_status(" 1.1");
    quit_and_expect_zero();
}

// Without a controlling terminal the fallback wants both standard input and
// standard output to be terminals: with standard output a pipe the screen
// would go down the pipe, so the program refuses, writing nothing there.
TEST_P(TerminalEdges, WithoutAControllingTerminalAndStandardOutputNotOneTheProgramRefuses) {
    // Standard input and error on the pty, standard output the harness's pipe.
    ASSERT_TRUE(pty_start(t, "/usr/bin/setsid", {"-w", GetParam()}));
    ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS)) << "the program runs; screen:\n" << screen_dump(t);
    ASSERT_TRUE(WIFEXITED(t.wait_status)) << "wait status " << t.wait_status;
    EXPECT_EQ(WEXITSTATUS(t.wait_status), 1);
    EXPECT_EQ(t.standard_output, "");
    EXPECT_NE(screen_dump(t).find("needs a terminal to run on"), std::string::npos) << screen_dump(t);
    EXPECT_EQ(settings_changed_since_start(t), "");
}

// Without a controlling terminal, and with the terminal not to be opened
// again (so that fds 0 and 1 stay blocking), neither a read with no key
// waiting nor a terminal that takes no more output holds up the program or
// its stream: each is made only where a poll found bytes or room.
TEST_P(TerminalEdges, WithoutAControllingTerminalABlockingStalledTerminalHoldsNothingUp) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string stream = dir.path + "/pulses";
    ASSERT_NO_FATAL_FAILURE(start_with_shim(NO_REOPEN_SHIM, "/usr/bin/setsid",
                                            {"-w", "/bin/sh", "-c", "exec \"$0\" \"$1\" >&2", GetParam(),
                                             "--pulses=" + stream}));
    wait_for_status(" 1.0");
    const pid_t program = child_of(t.pid);
    ASSERT_GT(program, 0);
    ASSERT_EQ(controlling_terminal(program), 0) << "the program has a controlling terminal";
    ASSERT_EQ(fd_target(program, 1).rfind("/dev/pts/", 0), 0u) << fd_target(program, 1);
    for (int fd = 3; fd < 64; ++fd)
        ASSERT_EQ(fd_target(program, fd).rfind("/dev/pts/", 0), std::string::npos) << "fd " << fd << " reopens the terminal";

    // Fill the pty's output until it takes nothing more, and read none of it.
    const int filler = open(ptsname(t.master), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'x');
    // The kernel moves what was written on to the reading side a moment
    // later, making room again, and a small write may fit where a large one
    // does not: full is when a while brings not even a byte more.
    size_t filled = 0;
    for (int quiet_rounds = 0; quiet_rounds < 3 && filled < 4000000;) {
        const size_t before = filled;
        for (size_t size : {4096, 256, 16, 1})
            for (ssize_t n; (n = write(filler, block.data(), size)) > 0;) filled += size_t(n);
        quiet_rounds = filled == before ? quiet_rounds + 1 : 0;
        usleep(100 * 1000);
    }
    ASSERT_LT(filled, 4000000u) << "the terminal never filled";
    // One pulse a second: the stream must go on while the terminal is full.
    const size_t lines_before = whole_lines(read_file(stream));
    usleep(4500 * 1000);
    const size_t lines_after = whole_lines(read_file(stream));
    EXPECT_GE(lines_after, lines_before + 2) << "the stream stood still while the terminal took nothing";
    EXPECT_NE(process_state(program), 'Z');
    close(filler);
    // Taken again, the terminal lets Esc end it.
    pty_pump(t, 200);
    send_key(t, VTERM_KEY_ESCAPE);
    ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS)) << screen_dump(t);
    ASSERT_TRUE(WIFEXITED(t.wait_status)) << "wait status " << t.wait_status;
    EXPECT_EQ(WEXITSTATUS(t.wait_status), 0);
}

INSTANTIATE_TEST_SUITE_P(Binaries, TerminalEdges, ::testing::Values(PULSEGEN_PATH, PULSEGEN_B_PATH),
                         binary_name);

}  // namespace

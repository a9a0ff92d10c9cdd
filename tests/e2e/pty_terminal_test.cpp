// Checks of the end-to-end harness itself, against small shell children, so
// that a failing test of the program can be told from a failing harness.
#include "pty_terminal.hpp"

#include <sys/wait.h>
#include <termios.h>

#include <gtest/gtest.h>

namespace {

constexpr int DEADLINE_MS = 5000;

struct Harness : ::testing::Test {
    PtyTerminal t;
    void TearDown() override { pty_stop(t); }
    void start_shell(const std::string& script) { ASSERT_TRUE(pty_start(t, "/bin/sh", {"-c", script})); }
};

TEST_F(Harness, ScreenCursorExitStatusAndStandardOutputAreSeenApart) {
    // Clear, home, a Cyrillic letter in UTF-8, a line break, two letters; "out" to stdout.
    start_shell("printf '\\033[2J\\033[H\\320\\242\\r\\nab' >/dev/tty; printf out; exit 3");
    ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS));
    EXPECT_EQ(row_text(t, 1), "Т");
    EXPECT_EQ(row_text(t, 2), "ab");
    EXPECT_EQ(cursor_column(t), 3);
    EXPECT_EQ(cursor_row(t), 2);
    EXPECT_EQ(t.standard_output, "out");
    ASSERT_TRUE(WIFEXITED(t.wait_status));
    EXPECT_EQ(WEXITSTATUS(t.wait_status), 3);
}

TEST_F(Harness, SettingsLeftBehindByTheChildAreVisibleAfterItEnds) {
    start_shell("stty raw -echo");
    ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS));
    termios after{};
    ASSERT_EQ(tcgetattr(t.master, &after), 0);
    EXPECT_NE(after.c_lflag & ICANON, t.settings_at_start.c_lflag & ICANON);
    EXPECT_NE(after.c_lflag & ECHO, t.settings_at_start.c_lflag & ECHO);
}

TEST_F(Harness, EmulatorEncodesF1AsAnXtermDoes) {
    start_shell("stty raw -echo; printf ready >/dev/tty; "
                "dd bs=1 count=3 2>/dev/null | od -An -tx1");
    ASSERT_TRUE(wait_for(t, [&] { return row_text(t, 1) == "ready"; }, DEADLINE_MS));
    send_key(t, static_cast<VTermKey>(VTERM_KEY_FUNCTION(1)));
    ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS));
    EXPECT_EQ(t.standard_output, " 1b 4f 50\n");
}

TEST_F(Harness, WindowSizeChangeReachesTheChild) {
    start_shell("trap 'stty size >/dev/tty' WINCH; printf ready >/dev/tty; "
                "while :; do sleep 0.01; done");
    ASSERT_TRUE(wait_for(t, [&] { return row_text(t, 1) == "ready"; }, DEADLINE_MS));
    resize(t, 30, 100);
    EXPECT_TRUE(wait_for(t, [&] { return row_text(t, 1) == "ready30 100"; }, DEADLINE_MS))
        << screen_dump(t);
}

}  // namespace

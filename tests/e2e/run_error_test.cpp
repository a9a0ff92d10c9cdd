// The run-time error stop of the terminal platform on a pseudo-terminal,
// through run_error_probe: the screen completed and left as drawn, the
// message on standard output (on the terminal when standard output carries
// the pulse stream), the error number as exit code, the terminal's settings
// as they were; and a Ctrl-Break noted by then wins, as at any end.
#include "pty_terminal.hpp"

#include <sys/wait.h>
#include <termios.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int DEADLINE_MS = 5000;

struct RunError : ::testing::Test {
    PtyTerminal t;

    void TearDown() override { pty_stop(t); }

    // Runs the probe to its end.
    void run(const std::vector<std::string>& arguments) {
        pty_stop(t);
        t = PtyTerminal{};
        ASSERT_TRUE(pty_start(t, RUN_ERROR_PROBE_PATH, arguments));
        ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS)) << "still running; screen:\n" << screen_dump(t);
    }

    void expect_exit_code(int code) {
        ASSERT_TRUE(WIFEXITED(t.wait_status)) << "wait status " << t.wait_status;
        EXPECT_EQ(WEXITSTATUS(t.wait_status), code);
    }

    // Every setting of the terminal is as it was before the program started.
    void expect_settings_restored() { EXPECT_EQ(settings_changed_since_start(t), ""); }

    // The location in the message: "SSSS:OOOO".
    std::string location() {
        std::smatch match;
        const std::regex message("Runtime error [0-9]{3} at ([0-9A-F]{4}:[0-9A-F]{4})\\.\r\n");
        return std::regex_match(t.standard_output, match, message) ? match[1].str() : "";
    }
};

struct StopCase {
    const char* code;
    const char* site;
};

TEST_F(RunError, CompletesTheScreenWritesTheMessageToStandardOutputAndExitsWithTheNumber) {
    const StopCase cases[] = {{"215", "first"}, {"205", "first"}, {"207", "second"}, {"200", "second"}};
    std::string first_site, second_site;
    for (const StopCase& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " at the " + c.site + " site");
        ASSERT_NO_FATAL_FAILURE(run({c.code, c.site}));
        expect_exit_code(std::atoi(c.code));
        EXPECT_TRUE(std::regex_match(t.standard_output,
                                     std::regex(std::string("Runtime error ") + c.code +
                                                " at [0-9A-F]{4}:[0-9A-F]{4}\\.\r\n")))
            << "standard output: \"" << t.standard_output << "\"";
        // The screen as drawn, the open statement completed, nothing after it.
        EXPECT_EQ(row_text(t, 1), "Drawn before the stop") << screen_dump(t);
        EXPECT_EQ(row_text(t, 2), "left open") << screen_dump(t);
        for (int row = 3; row <= 25; ++row) EXPECT_EQ(row_text(t, row), "") << screen_dump(t);
        EXPECT_EQ(cursor_row(t), 3);
        EXPECT_EQ(cursor_column(t), 1);
        expect_settings_restored();
        (std::string(c.site) == "first" ? first_site : second_site) += location() + " ";
    }
    // Each place names itself alike in every run (whatever the load address),
    // and the two places differ.
    EXPECT_EQ(first_site.substr(0, 10), first_site.substr(10)) << first_site;
    EXPECT_EQ(second_site.substr(0, 10), second_site.substr(10)) << second_site;
    EXPECT_NE(first_site.substr(0, 10), second_site.substr(0, 10));
}

// Standard output carries pulse lines and nothing else; the message shows on
// the terminal below what was drawn, and the exit keeps the error's number.
TEST_F(RunError, WithThePulseStreamOnStandardOutputTheMessageGoesToTheTerminal) {
    ASSERT_NO_FATAL_FAILURE(run({"215", "first", "pulses", "--pulses=-"}));
    expect_exit_code(215);
    EXPECT_EQ(t.standard_output, "1 0.000000\n2 0.000000\n");
    EXPECT_EQ(row_text(t, 1), "Drawn before the stop") << screen_dump(t);
    EXPECT_EQ(row_text(t, 2), "left open") << screen_dump(t);
    EXPECT_TRUE(std::regex_match(row_text(t, 3),
                                 std::regex("Runtime error 215 at [0-9A-F]{4}:[0-9A-F]{4}\\.")))
        << screen_dump(t);
    EXPECT_EQ(cursor_row(t), 4) << screen_dump(t);
    EXPECT_EQ(cursor_column(t), 1) << screen_dump(t);
    expect_settings_restored();
}

TEST_F(RunError, ACtrlBreakNotedBeforeTheStopEndsWith255AndNoMessage) {
    ASSERT_NO_FATAL_FAILURE(run({"215", "first", "break"}));
    expect_exit_code(255);
    EXPECT_EQ(t.standard_output, "");
    EXPECT_EQ(row_text(t, 2), "left open") << screen_dump(t);
    EXPECT_EQ(row_text(t, 3), "^C") << screen_dump(t);
    EXPECT_EQ(cursor_row(t), 4);
    EXPECT_EQ(cursor_column(t), 1);
    expect_settings_restored();
}

}  // namespace

// The run-time error stop of the terminal platform on a pseudo-terminal,
// through run_error_probe: the screen completed and left as drawn, the
// message on standard output (on the terminal when standard output carries
// the pulse stream), the error number as exit code, the terminal's settings
// as they were; and a Ctrl-Break noted by then wins, as at any end.
#include "pty_terminal.hpp"

#include <sys/wait.h>
#include <termios.h>

#include <cstdio>
#include <regex>
#include <sstream>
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

// Where the probe's function `name` lies in its image, as an offset from the
// image's first byte, and its size, from the probe's symbol table (nm); the
// size is 0 when it is not found. The linker lists __executable_start only
// where the program refers to it; without it the image starts at 0, as a
// position-independent one does.
struct Extent {
    uint64_t offset = 0, size = 0;
};

Extent function_in_probe(const std::string& name) {
    std::string table;
    FILE* nm = popen((std::string("nm -C -S --defined-only ") + RUN_ERROR_PROBE_PATH).c_str(), "r");
    if (nm == nullptr) return {};
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, nm)) > 0;) table.append(buffer, n);
    pclose(nm);
    uint64_t image_start = 0, address = 0, size = 0;
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string value, second, type;
        fields >> value >> second;
        std::string rest;
        std::getline(fields, rest);
        if (second.size() == 1) {  // no size: "ADDRESS TYPE NAME"
            if (rest == " __executable_start") image_start = std::stoull(value, nullptr, 16);
            continue;
        }
        std::istringstream again(rest);
        again >> type;
        std::string symbol;
        std::getline(again, symbol);
        if (symbol == " " + name) {
            address = std::stoull(value, nullptr, 16);
            size = std::stoull(second, nullptr, 16);
        }
    }
    if (size == 0) return {};
    return {address - image_start, size};
}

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

// The location is the offset, in the program's image, of the place that
// stopped: the return address of the call, within the function that made it
// (or just past its end, the call being the last thing it does).
TEST_F(RunError, TheLocationIsTheOffsetOfTheStoppingCallInTheImage) {
    const struct {
        const char* site;
        const char* function;
    } cases[] = {{"first", "(anonymous namespace)::stop_at_first_site(int)"},
                 {"second", "(anonymous namespace)::stop_at_second_site(int)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.site);
        const Extent code = function_in_probe(c.function);
        ASSERT_GT(code.size, 0u) << "no " << c.function << " in the probe's symbol table";
        ASSERT_NO_FATAL_FAILURE(run({"215", c.site}));
        const std::string text = location();
        ASSERT_EQ(text.size(), 9u) << "standard output: \"" << t.standard_output << "\"";
        const uint64_t offset = std::stoull(text.substr(0, 4) + text.substr(5), nullptr, 16);
        EXPECT_GT(offset, code.offset) << std::hex << "the function lies at " << code.offset;
        EXPECT_LE(offset, code.offset + code.size) << std::hex << "the function lies at " << code.offset
                                                   << ", its size " << code.size;
    }
}

// Stopping as a job in the background, the message is not written to the
// terminal, which another job has now; the exit keeps the error's number.
TEST_F(RunError, StoppingInTheBackgroundWithThePulseStreamTheMessageIsNotWrittenToTheTerminal) {
    ASSERT_NO_FATAL_FAILURE(run({"215", "first", "pulses", "aside", "--pulses=-"}));
    expect_exit_code(215);
    EXPECT_EQ(t.standard_output, "1 0.000000\n2 0.000000\n");
    EXPECT_EQ(row_text(t, 2), "left open") << screen_dump(t);
    EXPECT_EQ(screen_dump(t).find("Runtime error"), std::string::npos) << screen_dump(t);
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

// Start-up: the command-line help pages, the initial state and the first screen.
#include <string>
#include <vector>

#include "program_harness.hpp"

namespace {

using StartUp = ProgramTest;

constexpr const char* HELP_FIRST_ROW = "Справка.";

// Closes every help page with a blank, ends the run with Esc once the status is up.
void close_help_pages_then_quit(FakePoll which) {
    if (which == FakePoll::read_key && fake.keys.empty()) fake.keys.push_back(' ');
    if (which == FakePoll::key_pressed && fake.keys.empty() && fake_row_text(1).starts_with("Такт: "))
        fake.keys.push_back(27);
}

TEST_F(StartUp, WithoutArgumentsTheStatusRowsAppearAtOnce) {
    screen_write(fake.screen, 'X');  // left by whatever ran before: the clear removes it
    fake.tracing = true;
    fake.on_key_poll = [](FakePoll which) {
        if (which == FakePoll::key_pressed && fake.key_polls == 2) fake.keys.push_back(27);
    };
    FakeRun run = fake_run({}, program_entry);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exit_code, 0);
    // Clear, start tick; one pass: a tick reading and four statements; then Esc.
    EXPECT_EQ(fake.trace, "CT" "P" "T" "GWWS" "WELS" "WWS" "WELS" "PR");
    EXPECT_EQ(fake_row_text(1), "Такт: 0.");
    EXPECT_EQ(fake_row_text(2), "Скорость работы:  1.0 тактов в секунду");
    for (int row = 3; row <= 25; ++row) EXPECT_EQ(fake_row_text(row), "") << "row " << row;
    EXPECT_EQ(fake.screen.cursor_column, 1);
    EXPECT_EQ(fake.screen.cursor_row, 3);
}

TEST_F(StartUp, SetsTheInitialStateAndLeavesTheZeroFill) {
    fake.tick = 1234;
    start();
    EXPECT_FALSE(quit_requested);
    EXPECT_EQ(real6_hex(speed), "810000000000");
    EXPECT_EQ(mark_tick, 1234);
    EXPECT_EQ(pulse_count, 0);
    EXPECT_EQ(pulses_left, 0);
}

// The fill happens before start_up; start_up itself sets three variables and
// must leave the other two as it finds them.
TEST_F(StartUp, SetsThreeVariablesAndLeavesPulseCountAndPulsesLeftAsFound) {
    quit_requested = true;
    pulse_count = 1234;
    speed = Real6{{0x85, 0x00, 0x00, 0x00, 0x00, 0x10}};  // 18.0
    mark_tick = -77;
    pulses_left = -5;
    fake.tick = 4321;
    FakeRun run = fake_call(start_up);
    ASSERT_FALSE(run.ended);
    EXPECT_FALSE(quit_requested);
    EXPECT_EQ(real6_hex(speed), "810000000000");
    EXPECT_EQ(mark_tick, 4321);
    EXPECT_EQ(pulse_count, 1234);
    EXPECT_EQ(pulses_left, -5);
}

struct HelpCase {
    std::vector<std::string> arguments;
    int help_pages;
};

TEST_F(StartUp, ShowsTheHelpPageOncePerArgumentThatIsExactlyTheHelpRequest) {
    const HelpCase cases[] = {
        {{}, 0},
        {{"/?"}, 1},
        {{"/?", "/?"}, 2},
        {{"/?", "x", "/?"}, 2},
        {{"a b /?"}, 1},       // split at blanks into three
        {{"/?\t/?"}, 2},       // and at tabs
        {{"/?x"}, 0},
        {{"x/?"}, 0},
        {{"\"/?\""}, 0},       // quotes are part of the argument
        {{"/?/?"}, 0},
        {{"/"}, 0},
        {{"?"}, 0},
        {{"-?"}, 0},
        {{"/H"}, 0},
        {{"/h"}, 0},
    };
    for (const HelpCase& c : cases) {
        fake_reset();
        int pages = 0;
        fake.on_key_poll = [&pages](FakePoll which) {
            if (which == FakePoll::read_key && fake_row_text(1) == HELP_FIRST_ROW) ++pages;
            close_help_pages_then_quit(which);
        };
        std::string shown;
        for (const std::string& a : c.arguments) shown += "[" + a + "]";
        FakeRun run = fake_run(c.arguments, program_entry);
        EXPECT_TRUE(run.ended && run.exit_code == 0) << shown;
        EXPECT_EQ(pages, c.help_pages) << shown;
        EXPECT_EQ(fake.key_reads, c.help_pages + 1) << shown;  // the pages, then Esc
        EXPECT_EQ(fake_row_text(1), "Такт: 0.") << shown;
    }
}

TEST_F(StartUp, TestsTheArgumentsLastFirst) {
    fake.on_key_poll = close_help_pages_then_quit;
    fake_run({"/?", "x", "/?"}, start_up);
    EXPECT_EQ(fake.arguments_asked, (std::vector<int>{3, 2, 1}));
}

TEST_F(StartUp, ReadsTheStartTickAfterTheHelpPages) {
    fake.tracing = true;
    fake.on_key_poll = [](FakePoll) {
        fake.tick = 500;  // time spent on the page
        fake.keys.push_back(' ');
    };
    FakeRun run = fake_run({"/?"}, start_up);
    ASSERT_FALSE(run.ended);
    EXPECT_EQ(fake.trace.substr(fake.trace.size() - 3), "RCT");  // key, clear, then the tick
    EXPECT_EQ(mark_tick, 500);
    fake.tick = 517;
    EXPECT_EQ(pulses_in_steps(1), 0);
    fake.tick = 518;
    EXPECT_EQ(pulses_in_steps(1), 1);
}

TEST_F(StartUp, SecondByteOfATwoByteKeyClosesTheNextHelpPage) {
    fake.keys = {0, 59};  // F1, typed while the first page is up
    bool status_found = false;
    fake.on_key_poll = [&status_found](FakePoll which) {
        if (which == FakePoll::key_pressed && fake.key_polls == 2) {
            status_found = fake_row_text(1) == "Такт: 0.";
            fake.keys.push_back(27);
        }
    };
    FakeRun run = fake_run({"/?", "/?"}, program_entry);
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(fake.key_reads, 3);  // 0 and 59 by the two pages, Esc by the loop
    EXPECT_TRUE(status_found);
}

}  // namespace

// Ctrl-Break at the points where the console acts on it, and the run-time error stop.
#include <cstdint>
#include <string>

#include "program_harness.hpp"

namespace {

using CtrlBreak = ProgramTest;
using RunError = ProgramTest;

// The three rows are compared as whole texts, so a case also proves that nothing was drawn after
// its ^C.
struct BreakPoint {
    int statement;  // of the first status redraw, from 1
    const char* row_1;
    const char* row_2;
    const char* row_3;
};

TEST_F(CtrlBreak, DuringTheStatusItEndsTheStatementItFalls) {
    const BreakPoint points[] = {
        {1, "Такт: 0^C", "", ""},  // behind the count, before the full stop
        {2, "Такт: 0.", "^C", ""},
        {3, "Такт: 0.", "Скорость работы:  1.0^C", ""},
        {4, "Такт: 0.", "Скорость работы:  1.0 тактов в секунду", "^C"},
    };
    for (const BreakPoint& point : points) {
        fake_reset();
        fake.break_at_statement = point.statement;
        FakeRun run = fake_run({}, program_entry);
        ASSERT_TRUE(run.ended) << point.statement;
        EXPECT_EQ(run.exit_code, 255) << point.statement;
        EXPECT_EQ(fake_row_text(1), point.row_1) << point.statement;
        EXPECT_EQ(fake_row_text(2), point.row_2) << point.statement;
        EXPECT_EQ(fake_row_text(3), point.row_3) << point.statement;
        EXPECT_EQ(fake.standard_output, "") << point.statement;
    }
}

// The break is noted in the first write, yet the 0 still appears before the ^C, which gives the
// same row as a break at statement 1 above.
TEST_F(CtrlBreak, NotedDuringAWriteItWaitsForTheEndOfTheStatement) {
    fake.break_at_write = 1;  // "Такт: "
    FakeRun run = fake_run({}, program_entry);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exit_code, 255);
    EXPECT_EQ(fake_row_text(1), "Такт: 0^C");
    EXPECT_EQ(fake.screen.cursor_row, 2);
    EXPECT_EQ(fake.screen.cursor_column, 1);
}

TEST_F(CtrlBreak, DiscardsTheWaitingKeys) {
    fake.break_at_statement = 2;
    // The keys must arrive after the first poll, or the main loop would handle them as presses
    // before any redraw. The clock reading that follows that poll puts them in, still ahead of the
    // break at statement 2.
    fake.on_key_poll = [](FakePoll which) {
        // Typed during the first redraw, after the pass had found no key.
        if (which == FakePoll::key_pressed && fake.key_polls == 1) fake.on_tick_read = [] { fake.keys = {'+', '+'}; };
    };
    FakeRun run = fake_run({}, program_entry);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exit_code, 255);
    EXPECT_TRUE(fake.keys.empty());
}

TEST_F(CtrlBreak, WhileTheHelpPageWaitsItEndsTheProgram) {
    fake.on_key_poll = [](FakePoll which) {
        // Only the waiting read triggers the break, so it falls after the page is drawn and before
        // a key could close it.
        if (which == FakePoll::read_key) fake_press_ctrl_break();
    };
    FakeRun run = fake_run({"/?"}, program_entry);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exit_code, 255);
    EXPECT_EQ(fake_row_text(7), "Нажмите любую клавишу для продолжения...");
    EXPECT_EQ(fake_row_text(8), "^C");  // the page stays; no status was drawn
    EXPECT_EQ(fake.screen.cursor_row, 9);
    EXPECT_EQ(fake.key_reads, 1);
}

TEST_F(CtrlBreak, FromTheMainLoopItEndsTheProgramInsteadOfBeingAKey) {
    fake_press_ctrl_break();  // the byte 3, and the flag
    fake.keys.push_back('+');
    FakeRun run = fake_run({}, program_entry);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exit_code, 255);
    EXPECT_EQ(fake_row_text(1), "^C");
    EXPECT_TRUE(fake.keys.empty());
    // Exponent byte 81 with a zero mantissa is 1.0, the start speed, so the + queued behind the
    // break was dropped and not applied.
    EXPECT_EQ(real6_hex(speed), "810000000000");
}

TEST_F(RunError, ASpeedTooSmallForTheIntervalStopsTheNextStep) {
    start();
    // The exponent byte 0x5A is 90 and the bias 129, hence 2^-39; the quotient is about 9.9e12,
    // against an int32_t limit of 2147483647.
    speed = Real6{{0x5A, 0, 0, 0, 0, 0}};  // 2^-39: 18 / speed does not fit 32 bits
    fake.tracing = true;
    FakeRun run = fake_call(generator_step);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exit_code, 207);
    EXPECT_EQ(fake.trace, "");  // the interval is worked out before the clock is read
    const std::string& message = fake.standard_output;
    // 21 characters before the address, 4 digits, the colon, 4 digits and the 3 of the ending make
    // 33. The size is asserted first because the indexing below relies on it.
    ASSERT_EQ(message.size(), 33u) << message;
    EXPECT_TRUE(message.starts_with("Runtime error 207 at ")) << message;
    EXPECT_TRUE(message.ends_with(".\r\n")) << message;
    EXPECT_EQ(message[25], ':') << message;
    for (int i : {21, 22, 23, 24, 26, 27, 28, 29})
        EXPECT_TRUE(std::string("0123456789ABCDEF").find(message[size_t(i)]) != std::string::npos) << message;
    EXPECT_EQ(fake.console_output, "");  // the message is no console text
}

struct Overflow {
    const char* presses;
    int32_t start_tick, tick;
    int16_t pulses_left;
    void (*routine)();
};

TEST_F(RunError, CheckedDifferencesStopWithArithmeticOverflow) {
    // The presses take the speed from 1.0 to 21.0 or 26.9. At 26.9 the old burst is 1: 1 -
    // (-32768) is 32769, too big for 16 bits, while 1 - 32767 is -32766 and fits, but the new
    // burst of 2 at 27.0 less that is 32768.
    const Overflow cases[] = {
        {"", -10, INT32_MAX, 0, generator_step},         // interval range: tick - mark
        {"+200", 10, INT32_MIN, 0, generator_step},      // burst range, with the window done
        {"+259", 0, 0, -32768, speed_up},                // old burst - pulses_left
        {"+259", 0, 0, 32767, speed_up},                 // new burst - (old burst - pulses_left)
    };
    for (const Overflow& c : cases) {
        fake_reset();
        // The order matters: start takes its mark from this tick, and the presses can change
        // pulses_left, so that value and the later tick are set after them.
        fake.tick = c.start_tick;
        start();
        press(c.presses);
        pulses_left = c.pulses_left;
        fake.tick = c.tick;
        FakeRun run = fake_call(c.routine);
        ASSERT_TRUE(run.ended) << c.presses;
        EXPECT_EQ(run.exit_code, 215) << c.presses;
        EXPECT_TRUE(fake.standard_output.starts_with("Runtime error 215 at ")) << fake.standard_output;
    }
}

TEST_F(RunError, NoKeysCanReachTheSpeedThatWouldStopTheGenerator) {
    start();
    // 1.0 + 3.1 - 4.0 leaves 0.1 plus accumulated rounding, and further minus keys leave that
    // value alone. 18 / 0.1 is 180 ticks, far within 32 bits.
    press("+31 -40");
    EXPECT_EQ(real6_value(speed), 0.1000000000020691);
    press("-1000");
    EXPECT_EQ(real6_value(speed), 0.1000000000020691);
    fake.tick = 180;
    EXPECT_EQ(pulses_in_steps(1), 1);
    press("+1");
    EXPECT_EQ(real6_value(speed), 0.20000000000209184);
}

}  // namespace

// The status rows and the help page as they stand on the screen.
#include <string>

#include "program_harness.hpp"

namespace {

using Status = ProgramTest;
using Help = ProgramTest;

void show() {
    FakeRun run = fake_call(show_status);
    ASSERT_FALSE(run.ended);
}

TEST_F(Status, ShowsTheCountAndTheSpeedInTheirFields) {
    start();
    pulse_count = 12;
    show();
    EXPECT_EQ(fake_row_text(1), "Такт: 12.");
    EXPECT_EQ(fake_row_text(2), "Скорость работы:  1.0 тактов в секунду");
    // Both rows end with a line break, so the cursor is left at the start of row 3.
    EXPECT_EQ(fake.screen.cursor_column, 1);
    EXPECT_EQ(fake.screen.cursor_row, 3);
}

struct SpeedField {
    const char* presses;
    const char* row;
};

TEST_F(Status, TheSpeedFieldIsFourWideAndGrowsWithTheNumber) {
    const SpeedField fields[] = {
        {"-9", "Скорость работы:  0.1 тактов в секунду"},  // 0.0999999999988859
        {"+31 -40", "Скорость работы:  0.1 тактов в секунду"},  // 0.1000000000020691
        {"-1", "Скорость работы:  0.9 тактов в секунду"},
        {"+89", "Скорость работы:  9.9 тактов в секунду"},
        {"+90", "Скорость работы: 10.0 тактов в секунду"},
        {"+989", "Скорость работы: 99.9 тактов в секунду"},
        {"+990", "Скорость работы: 100.0 тактов в секунду"},
        {"+9989", "Скорость работы: 999.9 тактов в секунду"},
        {"+9990", "Скорость работы: 1000.0 тактов в секунду"},
        {"+9991", "Скорость работы: 1000.1 тактов в секунду"},
    };
    for (const SpeedField& field : fields) {
        fake_reset();
        start();
        press(field.presses);
        show();
        EXPECT_EQ(fake_row_text(2), field.row) << field.presses;
    }
}

TEST_F(Status, RowsThatGetShorterLeaveNothingBehind) {
    start();
    press("+990");
    show();
    ASSERT_EQ(fake_row_text(2), "Скорость работы: 100.0 тактов в секунду");
    // One character shorter: without erasing to the end of the row, the old final letter would
    // stay behind the new one.
    press("-1");
    show();
    EXPECT_EQ(fake_row_text(2), "Скорость работы: 99.9 тактов в секунду");
    // 99.9 and 9001 steps of 0.1 make 1000.0, so the next minus drops a digit again.
    press("+9001");
    show();
    press("-1");
    show();
    EXPECT_EQ(fake_row_text(2), "Скорость работы: 999.9 тактов в секунду");

    const struct {
        int16_t before, after;
        const char* row;
    } counts[] = {
        {-10000, -9999, "Такт: -9999."}, {-1000, -999, "Такт: -999."}, {-100, -99, "Такт: -99."},
        {-10, -9, "Такт: -9."},          {-1, 0, "Такт: 0."},
    };
    // In each pair the second count is one character shorter, so a leftover would show up as a
    // second full stop.
    for (const auto& count : counts) {
        pulse_count = count.before;
        show();
        pulse_count = count.after;
        show();
        EXPECT_EQ(fake_row_text(1), count.row);
    }
}

TEST_F(Status, TheCountWrapsToAMinusSign) {
    start();
    pulse_count = 32767;
    show();
    EXPECT_EQ(fake_row_text(1), "Такт: 32767.");
    // pulse_count has 16 bits: one pulse past 32767 gives -32768, and the count then climbs
    // towards zero.
    emit_pulse();
    show();
    EXPECT_EQ(fake_row_text(1), "Такт: -32768.");
    emit_pulse();
    show();
    EXPECT_EQ(fake_row_text(1), "Такт: -32767.");
}

TEST_F(Status, OverwritesOnlyItsOwnTwoRows) {
    start();
    // The rows are filled to the last column, so that an erase running past the end of row 2 would
    // break row 3.
    for (int row = 1; row <= 4; ++row) {
        screen_go_to(fake.screen, 1, row);
        for (int column = 1; column <= 80; ++column) screen_write(fake.screen, '#');
    }
    show();
    EXPECT_EQ(fake_row_text(1), "Такт: 0.");
    EXPECT_EQ(fake_row_text(2), "Скорость работы:  1.0 тактов в секунду");
    EXPECT_EQ(fake_row_text(3), std::string(80, '#'));
}

const char* const HELP_PAGE[] = {
    "Справка.",  // and a trailing blank
    "Управление:",
    "\"-\" - уменьшение скорости",
    "\"+\" - увеличение скорости",
    "Параметры с командной строки:",
    "\"/? - эта справка\"",
    "Нажмите любую клавишу для продолжения...",
};

TEST_F(Help, ShowsSevenRowsWaitsForAKeyAndClearsTheScreen) {
    start();
    show();
    std::string page_at_wait;
    int cursor_row_at_wait = 0;
    // Runs while show_help waits for its key: it captures the page before the clear, then supplies
    // the key that ends the wait.
    fake.on_key_poll = [&](FakePoll) {
        page_at_wait = fake_screen_text();
        cursor_row_at_wait = fake.screen.cursor_row;
        fake.keys.push_back('+');
    };
    fake.tracing = true;
    FakeRun run = fake_call(show_help);
    ASSERT_FALSE(run.ended);
    std::string expected;
    for (const char* line : HELP_PAGE) expected += std::string("|") + line + "\n";
    EXPECT_EQ(page_at_wait, expected);
    EXPECT_EQ(cursor_row_at_wait, 8);
    // The trace fixes the order: the clear C, the seven rows, the key read R and the second clear
    // C.
    EXPECT_EQ(fake.trace, "C" "WLS" "WLS" "WLS" "WLS" "WLS" "WLS" "WLS" "R" "C");
    EXPECT_EQ(fake_screen_text(), "");
    EXPECT_EQ(fake.screen.cursor_row, 1);
    EXPECT_EQ(real6_hex(speed), "810000000000");  // the "+" only closed the page
}

TEST_F(Help, TheTextsGoOutAsCodePage866Bytes) {
    start();
    show();
    EXPECT_EQ(fake.console_output,
              "\x92\xA0\xAA\xE2: 0.\r\n"
              "\x91\xAA\xAE\xE0\xAE\xE1\xE2\xEC \xE0\xA0\xA1\xAE\xE2\xEB:  1.0 "
              "\xE2\xA0\xAA\xE2\xAE\xA2 \xA2 \xE1\xA5\xAA\xE3\xAD\xA4\xE3\r\n");
    fake.console_output.clear();
    fake.keys = {' '};
    fake_call(show_help);
    EXPECT_TRUE(fake.console_output.starts_with("\x91\xAF\xE0\xA0\xA2\xAA\xA0. \r\n"));  // the blank included
    EXPECT_TRUE(fake.console_output.ends_with(
        "\x8D\xA0\xA6\xAC\xA8\xE2\xA5 \xAB\xEE\xA1\xE3\xEE \xAA\xAB\xA0\xA2\xA8\xE8\xE3 \xA4\xAB\xEF "
        "\xAF\xE0\xAE\xA4\xAE\xAB\xA6\xA5\xAD\xA8\xEF...\r\n"));
}

TEST_F(Help, TheStatusComesBackOnThePassAfterThePage) {
    fake.keys = {';'};
    // Starts non-empty so that the test fails if no second pass comes.
    std::string screen_after_page = "unseen";
    int passes = 0;
    fake.on_key_poll = [&](FakePoll which) {
        // The queued ';' is read first; when the page then reads with nothing queued, a blank is
        // supplied to close it.
        if (which == FakePoll::read_key) {
            if (fake.keys.empty()) fake.keys.push_back(' ');
            return;
        }
        ++passes;
        // Pass 1 handles the ';' and its page, so the second poll sees the cleared screen; pass 2
        // finds no key and draws the status, which is still up when the third poll stops the run.
        if (passes == 2) screen_after_page = fake_screen_text();
        if (passes == 3) fake_stop();
    };
    fake_run({}, program_entry);
    EXPECT_EQ(screen_after_page, "");
    EXPECT_EQ(fake_row_text(1), "Такт: 0.");
}

}  // namespace

// The key dispatch: one byte per pass, compared on the byte alone.
#include <deque>
#include <string>

#include "program_harness.hpp"

namespace {

using Keys = ProgramTest;

// The speed row is the net result of all the bytes, since the redraw comes only once the queue is
// empty.
struct KeyCase {
    std::deque<uint8_t> keys;  // waiting before the first pass
    const char* speed_row;     // row 2 once the keys are handled
    int help_pages;
};

TEST_F(Keys, EachByteActsOnItsOwn) {
    const char* const AT_1_0 = "Скорость работы:  1.0 тактов в секунду";
    // Codes 59 and 45 are the characters ; and -, and a 0 matches nothing, so a two-byte key acts
    // through its second byte. In the last row two plus steps give 1.2 and the 45 takes it back to
    // 1.1.
    const KeyCase cases[] = {
        {{'+'}, "Скорость работы:  1.1 тактов в секунду", 0},
        {{'-'}, "Скорость работы:  0.9 тактов в секунду", 0},
        {{';'}, AT_1_0, 1},
        {{3}, AT_1_0, 0},      // Ctrl-C is an ordinary byte
        {{'x'}, AT_1_0, 0},
        {{'='}, AT_1_0, 0},
        {{'_'}, AT_1_0, 0},
        {{13}, AT_1_0, 0},
        {{0, 59}, AT_1_0, 1},  // F1 acts through its scan code as ";"
        {{0, 45}, "Скорость работы:  0.9 тактов в секунду", 0},  // Alt+X as "-"
        {{0, 72}, AT_1_0, 0},  // cursor up: 72 matches nothing
        {{0, 75}, AT_1_0, 0},
        {{'+', '+', 0, 45}, "Скорость работы:  1.1 тактов в секунду", 0},
    };
    for (const KeyCase& c : cases) {
        fake_reset();
        fake.keys = c.keys;
        int pages = 0;
        int passes_without_key = 0;
        fake.on_key_poll = [&](FakePoll which) {
            // The main loop reads only after a poll has found a key, so a read on an empty queue
            // comes from the help page; the blank closes it.
            if (which == FakePoll::read_key && fake.keys.empty()) {
                if (fake_row_text(1) == "Справка.") ++pages;
                fake.keys.push_back(' ');
            }
            // The first pass without a key runs the generator and redraws the status; Esc waits
            // for the second so that row 2 shows the final speed.
            if (which == FakePoll::key_pressed && fake.keys.empty() && ++passes_without_key == 2)
                fake.keys.push_back(27);
        };
        std::string keys;
        for (uint8_t key : c.keys) keys += std::to_string(key) + " ";
        FakeRun run = fake_run({}, program_entry);
        EXPECT_TRUE(run.ended && run.exit_code == 0) << keys;
        EXPECT_EQ(fake_row_text(2), c.speed_row) << keys;
        EXPECT_EQ(pages, c.help_pages) << keys;
        EXPECT_EQ(pulse_count, 0) << keys;
    }
}

TEST_F(Keys, WaitingKeysAreHandledInSuccessivePassesWithoutAGeneratorStep) {
    fake.keys = {'+', '+', '+', '-'};
    fake.tracing = true;
    int passes_without_key = 0;
    fake.on_key_poll = [&](FakePoll which) {
        if (which == FakePoll::key_pressed && fake.keys.empty() && ++passes_without_key == 2)
            fake.keys.push_back(27);
    };
    FakeRun run = fake_run({}, program_entry);
    EXPECT_TRUE(run.ended);
    // Each PR is a poll and the read of one key, four in a row with no clock reading T between
    // them. The fifth poll finds nothing, and only then come the generator's T and the redraw; the
    // last PR takes the Esc.
    EXPECT_EQ(fake.trace, "CT" "PRPRPRPR" "P" "T" "GWWSWELSWWSWELS" "PR");
    EXPECT_EQ(fake_row_text(2), "Скорость работы:  1.2 тактов в секунду");
}

TEST_F(Keys, EscEndsTheRunAtOnceLeavingTheRestWaiting) {
    fake.keys = {'+', 27, '+'};
    fake.tracing = true;
    FakeRun run = fake_run({}, program_entry);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(fake.trace, "CT" "PRPR");  // no generator step, no redraw after Esc
    // Unlike Ctrl-Break, Esc does not empty the queue.
    EXPECT_EQ(fake.keys, std::deque<uint8_t>{'+'});
    EXPECT_EQ(real6_value(speed), 1.1000000000003638);
}

TEST_F(Keys, EscLeavesTheLastStatusOnTheScreen) {
    int passes = 0;
    fake.on_key_poll = [&](FakePoll which) {
        if (which == FakePoll::key_pressed && ++passes == 3) fake.keys.push_back(27);
    };
    FakeRun run = fake_run({}, program_entry);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(fake_row_text(1), "Такт: 0.");
    EXPECT_EQ(fake_row_text(2), "Скорость работы:  1.0 тактов в секунду");
    EXPECT_EQ(fake.screen.cursor_row, 3);
    EXPECT_EQ(fake.screen.cursor_column, 1);
}

TEST_F(Keys, AnyKeyClosesTheHelpPageWithoutOtherEffect) {
    for (uint8_t closing : {uint8_t('+'), uint8_t('-'), uint8_t(27), uint8_t(';')}) {
        fake_reset();
        fake.keys = {';', closing};
        int passes_without_key = 0;
        fake.on_key_poll = [&](FakePoll which) {
            // The run is stopped from here and not by Esc, so that run.stopped tells it apart from
            // the program ending by itself, as it would if the closing 27 also acted in the main
            // loop.
            if (which == FakePoll::key_pressed && fake.keys.empty() && ++passes_without_key == 2) fake_stop();
        };
        FakeRun run = fake_run({}, program_entry);
        EXPECT_TRUE(run.stopped) << int(closing);
        EXPECT_EQ(real6_hex(speed), "810000000000") << int(closing);
        EXPECT_EQ(fake_row_text(1), "Такт: 0.") << int(closing);
    }
}

TEST_F(Keys, TheKeyAfterAHelpPageReopensItWhenItIsTheScanCodeOfF1) {
    fake.keys = {';', 0, 59};  // the page closes with F1's 0; its 59 opens it again
    int pages = 0;
    int passes_without_key = 0;
    fake.on_key_poll = [&](FakePoll which) {
        // The second page finds the queue empty and needs the blank to close. The count relies on
        // the heading being gone from row 1 before the 59 is read, or that read would count as a
        // third page.
        if (which == FakePoll::read_key && fake_row_text(1) == "Справка.") {
            ++pages;
            if (fake.keys.empty()) fake.keys.push_back(' ');
        }
        if (which == FakePoll::key_pressed && fake.keys.empty() && ++passes_without_key == 2) fake_stop();
    };
    fake_run({}, program_entry);
    EXPECT_EQ(pages, 2);
    EXPECT_EQ(fake.key_reads, 4);  // ";", 0, 59, blank
}

}  // namespace

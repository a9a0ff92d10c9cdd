// --speed=RATE on the fake platform: the program starts as the presses that
// reach RATE leave it, with the speed, the burst window and its tick of those
// presses; the presses go to the main loop, ahead of every typed key, never
// to a help page of the command line.
#include <string>
#include <vector>

#include "program_harness.hpp"

namespace {

using SpeedOption = ProgramTest;

// Runs the program with `arguments` until its first pass that finds no key
// waiting: every press has been handled then, and no generator step has run.
FakeRun run_to_the_first_pass_without_a_key(const std::vector<std::string>& arguments) {
    fake.on_key_poll = [](FakePoll which) {
        if (which == FakePoll::key_pressed && fake.keys.empty()) fake_stop();
    };
    return fake_run(arguments, program_entry);
}

struct StartRow {
    const char* rate;
    const char* bytes;  // the speed that the presses leave (see the speed walker's known walks)
    int16_t pulses_left;
    int32_t mark_tick;  // 1: start_up's reading; 2: a press that entered the burst range
    int64_t presses;
};

TEST_F(SpeedOption, TheProgramStartsAsThePressesLeaveIt) {
    const StartRow rows[] = {
        {"1.0", "810000000000", 0, 1, 0},
        {"0.1", "7dc3cccccc4c", 0, 1, 9},     // 0.0999999999988859: "-" nine times
        {"0.8", "80cccccccc4c", 0, 1, 2},     // 0.7999999999992724, a pulse every 23 ticks
        {"2.4", "829999999919", 0, 1, 14},    // 2.399999999997817, every 8
        {"12.0", "840a00000040", 0, 1, 110},  // 12.00000000014552, every tick
        {"17.9", "85443333330f", 0, 1, 169},  // 17.900000000488944
        {"18.0", "851100000010", 1, 2, 170},  // 18.000000000494765: the window opened at once
        {"27.0", "852300000058", 2, 2, 260},
        {"45.1", "864866666634", 3, 2, 441},
        {"153.0", "880900000019", 9, 2, 1520},
        {"1000.1", "8a2f6066067a", 56, 2, 9991},  // 1000.0999985178933
    };
    for (const StartRow& row : rows) {
        SCOPED_TRACE(row.rate);
        fake_reset();
        fake.on_tick_read = [] { ++fake.tick; };  // each reading a tick later than the last
        const FakeRun run =
            run_to_the_first_pass_without_a_key({std::string("--speed=") + row.rate});
        ASSERT_TRUE(run.stopped);
        EXPECT_EQ(real6_hex(speed), row.bytes);
        EXPECT_EQ(pulses_left, row.pulses_left);
        EXPECT_EQ(mark_tick, row.mark_tick);
        EXPECT_EQ(fake.key_reads, row.presses);
        EXPECT_EQ(pulse_count, 0);
        EXPECT_TRUE(fake.pulses.empty());
        EXPECT_TRUE(fake.dues.empty()) << "a generator step ran among the presses";
        EXPECT_EQ(fake_row_text(2), "") << "the status was drawn among the presses";
    }
}

TEST_F(SpeedOption, TheFirstScreenShowsTheRate) {
    int passes = 0;
    fake.on_key_poll = [&](FakePoll which) {
        if (which == FakePoll::key_pressed && fake.keys.empty() && ++passes == 2)
            fake.keys.push_back(27);
    };
    const FakeRun run = fake_run({"--speed=1000.1"}, program_entry);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(fake_row_text(2), "Скорость работы: 1000.1 тактов в секунду");
    EXPECT_EQ(fake_row_text(1), "Такт: 1.");  // the pass before Esc emitted the first of 56
}

TEST_F(SpeedOption, AHelpPageOfTheCommandLineTakesATypedKeyAndNoPress) {
    fake.keys.push_back('x');  // typed while the help page is up
    const FakeRun run = run_to_the_first_pass_without_a_key({"/?", "--speed=18.0"});
    ASSERT_TRUE(run.stopped);
    EXPECT_EQ(real6_hex(speed), "851100000010");  // all 170 presses, not 169 and an "x"
    EXPECT_EQ(fake.key_reads, 171);
}

TEST_F(SpeedOption, ThePressesGoAheadOfKeysTypedBeforeTheFirstPass) {
    fake.keys.push_back(27);  // Esc, typed before the program began: it comes after the presses
    const FakeRun run = fake_run({"--speed=18.0"}, program_entry);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(real6_hex(speed), "851100000010");
    EXPECT_EQ(pulses_left, 1);
    EXPECT_TRUE(fake.pulses.empty());
}

// The example of the 18.0 entry: from 17.9 one "+" enters the burst range and
// opens a one-pulse window at once. Started at 17.9 or brought there by 169
// typed presses, the program must give the same pulses at the same ticks.
std::vector<FakePulse> pulses_with_plus_at_tick_five(const std::vector<std::string>& arguments,
                                                     int typed_presses) {
    fake_reset();
    fake.keys.assign(size_t(typed_presses), '+');
    int passes = 0;
    fake.on_key_poll = [&](FakePoll which) {
        if (which != FakePoll::key_pressed || !fake.keys.empty()) return;
        if (++passes % 4 == 0) ++fake.tick;
        if (fake.tick == 5 && passes % 4 == 2) fake.keys.push_back('+');
        if (fake.tick > 9) fake_stop();
    };
    EXPECT_TRUE(fake_run(arguments, program_entry).stopped);
    return fake.pulses;
}

TEST_F(SpeedOption, SeventeenNineAndOnePlusGiveThePulsesOf170Presses) {
    const std::vector<FakePulse> started = pulses_with_plus_at_tick_five({"--speed=17.9"}, 0);
    const std::vector<FakePulse> typed = pulses_with_plus_at_tick_five({}, 169);
    // One a tick from tick 1 at 17.9 (a pulse every tick); at tick 5 the "+"
    // opens a window and its pulse follows the one of the interval.
    const std::vector<std::pair<int, int32_t>> expected = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5},
                                                           {6, 5}, {7, 6}, {8, 7}, {9, 8}, {10, 9}};
    for (const std::vector<FakePulse>* pulses : {&started, &typed}) {
        std::vector<std::pair<int, int32_t>> seen;
        for (const FakePulse& p : *pulses) seen.push_back({p.count, p.tick});
        EXPECT_EQ(seen, expected) << (pulses == &started ? "--speed=17.9" : "169 typed presses");
    }
}

TEST_F(SpeedOption, ARefusedRateEndsTheRunWithTwoBeforeTheProgramStarts) {
    const FakeRun run = fake_run({"--speed=1000.2"}, program_entry);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(fake.standard_error,
              "--speed=1000.2: out of range: the rate goes from 0.1 to 1000.1");
    EXPECT_EQ(fake.key_polls, 0);
    EXPECT_EQ(fake.console_output, "");
}

TEST_F(SpeedOption, AfterTheEndOfTheOptionsTheWordIsPlain) {
    const FakeRun run = run_to_the_first_pass_without_a_key({"--", "--speed=18.0"});
    ASSERT_TRUE(run.stopped);
    EXPECT_EQ(real6_hex(speed), "810000000000");
}

}  // namespace

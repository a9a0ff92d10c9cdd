// The generator: single pulses N ticks apart below 18 pulses per second,
// bursts of N pulses per tick from 18 up, and the windows the speed keys open.
#include <string>
#include <utility>
#include <vector>

#include "program_harness.hpp"

namespace {

using Generator = ProgramTest;

// One generator step per tick from tick 1 on; the ticks at which pulses came.
std::vector<int32_t> pulse_ticks_stepping_each_tick(int32_t last_tick) {
    std::vector<int32_t> ticks;
    for (int32_t tick = 1; tick <= last_tick; ++tick) {
        fake.tick = tick;
        if (pulses_in_steps(1) == 1) ticks.push_back(tick);
    }
    return ticks;
}

TEST_F(Generator, AtTheStartSpeedPulsesEvery18TicksCountedFromStartUp) {
    int passes = 0;
    std::vector<int32_t> pulse_ticks;
    int16_t seen = 0;
    // The clock moves on every third pass; the run stops at tick 100.
    fake.on_key_poll = [&](FakePoll which) {
        if (which != FakePoll::key_pressed) return;
        if (pulse_count != seen) {
            seen = pulse_count;
            pulse_ticks.push_back(fake.tick);
        }
        if (++passes % 3 == 0) ++fake.tick;
        if (fake.tick > 100) fake_stop();
    };
    fake.tick = 7;  // start-up's tick
    FakeRun run = fake_run({}, program_entry);
    EXPECT_TRUE(run.stopped);
    EXPECT_EQ(pulse_ticks, (std::vector<int32_t>{25, 43, 61, 79, 97}));
    EXPECT_EQ(fake_row_text(1), "Такт: 5.");
}

struct IntervalRow {
    const char* presses;
    const char* shown;  // the tenth the status shows
    int32_t ticks;
};

TEST_F(Generator, IntervalRangeSpacesPulsesByTheRoundedQuotient) {
    const IntervalRow rows[] = {
        {"-9", "0.1", 180},
        {"-3", "0.7", 26},
        {"-2", "0.8", 23},          // 0.7999999999992724
        {"+31 -33", "0.8", 22},     // 0.8000000000029104
        {"", "1.0", 18},
        {"+6", "1.6", 11},
        {"+7", "1.7", 11},
        {"+14", "2.4", 8},          // 2.399999999997817
        {"+31 -17", "2.4", 7},      // 2.400000000001455
        {"+30", "4.0", 5},
        {"+62", "7.2", 3},
        {"+63", "7.3", 2},
        {"+110", "12.0", 1},        // 12.00000000014552
        {"+2550 -2440", "12.0", 2}, // 11.999999999883585
        {"+169", "17.9", 1},
    };
    for (const IntervalRow& row : rows) {
        fake_reset();
        start();
        press(row.presses);
        std::vector<int32_t> expected = {row.ticks, 2 * row.ticks, 3 * row.ticks, 4 * row.ticks};
        EXPECT_EQ(pulse_ticks_stepping_each_tick(4 * row.ticks + row.ticks / 2), expected)
            << row.presses << " (" << row.shown << ")";
    }
}

struct BurstRow {
    const char* presses;
    const char* shown;
    int pulses_per_tick;
};

TEST_F(Generator, BurstRangeEmitsTheRoundedQuotientAtEachTick) {
    const BurstRow rows[] = {
        {"+170", "18.0", 1},  {"+260", "27.0", 2},   {"+440", "45.0", 2},     {"+441", "45.1", 3},
        {"+1520", "153.0", 9}, {"+5840", "585.0", 33}, {"+6020", "603.0", 33}, {"+9980", "999.0", 55},
        {"+9991", "1000.1", 56}, {"+20000", "1000.1", 56},
    };
    for (const BurstRow& row : rows) {
        fake_reset();
        start();
        press(row.presses);
        pulses_in_steps(100);  // whatever the presses left in the window of tick 0
        for (int32_t tick = 1; tick <= 3; ++tick) {
            fake.tick = tick;
            EXPECT_EQ(pulses_in_steps(100), row.pulses_per_tick)
                << row.presses << " (" << row.shown << ") at tick " << tick;
        }
    }
}

struct BoundaryRow {
    Real6 speed;
    const char* value;
    bool burst_range;
};

// The burst range starts at 18.0 itself. The keys never store exactly 18.0,
// so the speed is set here; a burst under way (pulses_left 2) then goes on
// without a clock reading, where the interval range would wait for a tick.
TEST_F(Generator, TheBurstRangeStartsAtExactly18) {
    const BoundaryRow rows[] = {
        {{{0x85, 0x00, 0x00, 0x00, 0x00, 0x10}}, "18.0 exactly", true},
        {{{0x85, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}}, "18 - 2^-35, the next value below", false},
        {{{0x85, 0x01, 0x00, 0x00, 0x00, 0x10}}, "18 + 2^-35, the next value above", true},
    };
    EXPECT_EQ(real6_value(rows[0].speed), 18.0);
    EXPECT_LT(real6_value(rows[1].speed), 18.0);
    EXPECT_GT(real6_value(rows[2].speed), 18.0);
    for (const BoundaryRow& row : rows) {
        fake_reset();
        fake.tick = 5;
        start();
        speed = row.speed;
        pulses_left = 2;
        fake.tracing = true;
        EXPECT_EQ(pulses_in_steps(2), row.burst_range ? 2 : 0) << row.value;
        EXPECT_EQ(fake.trace, row.burst_range ? "" : "TT") << row.value;
        EXPECT_EQ(pulses_in_steps(5), 0) << row.value;
        fake.tick = 6;
        EXPECT_EQ(pulses_in_steps(5), 1) << row.value;  // one pulse a tick on either side
    }
}

TEST_F(Generator, ThePulseTickAndTheNewMarkAreTwoReadings) {
    start();
    fake.tick = 18;
    fake.on_tick_read = [] {
        if (fake.tick_reads == 3) fake.tick = 19;  // a tick edge between the comparison and the mark
    };
    EXPECT_EQ(pulses_in_steps(1), 1);
    EXPECT_EQ(mark_tick, 19);
    fake.on_tick_read = nullptr;
    fake.tick = 36;
    EXPECT_EQ(pulses_in_steps(1), 0);
    fake.tick = 37;
    EXPECT_EQ(pulses_in_steps(1), 1);
}

TEST_F(Generator, ABurstWindowOpensOnTheSecondReading) {
    start();
    press("+260");  // 27.0
    pulses_in_steps(10);
    fake.tick = 4;
    int64_t reads_before = fake.tick_reads;
    fake.on_tick_read = [reads_before] {
        if (fake.tick_reads == reads_before + 2) fake.tick = 5;
    };
    EXPECT_EQ(pulses_in_steps(1), 1);
    EXPECT_EQ(mark_tick, 5);
    fake.on_tick_read = nullptr;
    EXPECT_EQ(pulses_in_steps(10), 1);  // the rest of the burst; tick 5 is this window's own
}

TEST_F(Generator, AfterALongPauseTheIntervalRangeDoesNotMakeUpMissedPulses) {
    start();
    fake.tick = 18;
    EXPECT_EQ(pulses_in_steps(1), 1);
    fake.tick = 100;  // no steps in between, as while a help page is up
    EXPECT_EQ(pulses_in_steps(5), 1);
    fake.tick = 117;
    EXPECT_EQ(pulses_in_steps(5), 0);
    fake.tick = 118;
    EXPECT_EQ(pulses_in_steps(5), 1);
}

TEST_F(Generator, AfterALongPauseABurstWindowLeftOpenGoesOn) {
    start();
    press("+260");  // 27.0: two pulses per tick
    pulses_in_steps(10);
    fake.tick = 5;
    EXPECT_EQ(pulses_in_steps(1), 1);  // the window of tick 5 opens with its first pulse
    EXPECT_EQ(pulses_left, 1);
    fake.tick = 50;
    EXPECT_EQ(pulses_in_steps(1), 1);  // the second pulse of the old window, clock unread
    EXPECT_EQ(mark_tick, 5);
    EXPECT_EQ(pulses_in_steps(10), 2);  // then the window of tick 50
    EXPECT_EQ(mark_tick, 50);
}

TEST_F(Generator, EnteringTheBurstRangeOpensAOnePulseWindowAtOnce) {
    start();
    press("+169");  // 17.9
    fake.tick = 7;
    pulses_in_steps(1);
    fake.tracing = true;
    press("+1");  // 18.0
    EXPECT_EQ(fake.trace, "T");
    EXPECT_EQ(mark_tick, 7);
    EXPECT_EQ(pulses_left, 1);
    EXPECT_EQ(pulses_in_steps(10), 1);
    fake.tick = 8;
    EXPECT_EQ(pulses_in_steps(10), 1);
}

TEST_F(Generator, AnIncreaseWithinTheBurstRangeAddsToTheRunningWindow) {
    start();
    press("+259");  // 26.9: one pulse per tick
    pulses_in_steps(10);  // what the presses left in the window of tick 0
    fake.tick = 11;
    EXPECT_EQ(pulses_in_steps(1), 1);  // the window of tick 11, done
    fake.tracing = true;
    press("+1");  // 27.0: two per tick; the pulse already given counts
    EXPECT_EQ(fake.trace, "");  // the window keeps its opening tick
    EXPECT_EQ(mark_tick, 11);
    EXPECT_EQ(pulses_left, 1);
    EXPECT_EQ(pulses_in_steps(10), 1);
}

TEST_F(Generator, AnIncreaseThatKeepsTheBurstSizeLeavesTheWindowAlone) {
    start();
    press("+260");  // 27.0
    fake.tick = 3;
    pulses_in_steps(10);
    fake.tick = 4;
    EXPECT_EQ(pulses_in_steps(1), 1);
    press("+1");  // 27.1, still two per tick
    EXPECT_EQ(pulses_left, 1);
    EXPECT_EQ(mark_tick, 4);
    EXPECT_EQ(pulses_in_steps(10), 1);
}

TEST_F(Generator, ADecreaseWithinTheBurstRangeRestartsTheWindowInFull) {
    start();
    press("+261");  // 27.1: two per tick
    pulses_in_steps(10);
    fake.tick = 10;
    EXPECT_EQ(pulses_in_steps(10), 2);  // this tick's burst is finished
    fake.tick = 12;
    fake.tracing = true;
    press("-1");  // 27.0
    EXPECT_EQ(fake.trace, "T");
    EXPECT_EQ(mark_tick, 12);
    EXPECT_EQ(pulses_left, 2);
    EXPECT_EQ(pulses_in_steps(10), 2);  // in full, at the same tick
}

TEST_F(Generator, LeavingTheBurstRangeKeepsTheWindowAndMeasuresFromIt) {
    start();
    press("+170");  // 18.0
    pulses_in_steps(10);
    fake.tick = 20;
    EXPECT_EQ(pulses_in_steps(10), 1);  // the window of tick 20
    fake.tracing = true;
    press("-1");  // 17.9: nothing but the speed changes
    EXPECT_EQ(fake.trace, "");
    EXPECT_EQ(mark_tick, 20);
    EXPECT_EQ(pulses_left, 0);
    EXPECT_EQ(pulses_in_steps(10), 0);
    fake.tick = 21;
    EXPECT_EQ(pulses_in_steps(10), 1);
    EXPECT_EQ(pulses_left, -1);
    fake.tick = 22;
    press("+1");  // 18.0 again: a fresh one-pulse window at once
    EXPECT_EQ(mark_tick, 22);
    EXPECT_EQ(pulses_left, 1);
    EXPECT_EQ(pulses_in_steps(10), 1);
}

TEST_F(Generator, InTheIntervalRangeTheBurstCountFallsAndWrapsUnread) {
    start();
    pulses_left = -32768;
    fake.tick = 18;
    EXPECT_EQ(pulses_in_steps(1), 1);
    EXPECT_EQ(pulses_left, 32767);
    fake.tick = 35;
    EXPECT_EQ(pulses_in_steps(1), 0);
    fake.tick = 36;
    EXPECT_EQ(pulses_in_steps(1), 1);
    EXPECT_EQ(pulses_left, 32766);
}

TEST_F(Generator, APulseCountsUpAndWrapsToTheLowestValue) {
    pulse_count = 32767;
    emit_pulse();
    EXPECT_EQ(pulse_count, -32768);
    emit_pulse();
    EXPECT_EQ(pulse_count, -32767);
}

// The platform hears of every pulse the count takes in, once the count has
// it, with the tick the generator read last: the tick that made it due, or
// the tick its burst window opened at.
std::vector<std::pair<int, int32_t>> platform_pulses() {
    std::vector<std::pair<int, int32_t>> seen;
    for (const FakePulse& p : fake.pulses) seen.push_back({p.count, p.tick});
    return seen;
}

TEST_F(Generator, ThePlatformHearsOfEveryPulseInTheIntervalRange) {
    int passes = 0;
    fake.on_key_poll = [&](FakePoll which) {
        if (which != FakePoll::key_pressed) return;
        if (++passes % 3 == 0) ++fake.tick;
        if (fake.tick > 100) fake_stop();
    };
    fake.tick = 7;
    ASSERT_TRUE(fake_run({}, program_entry).stopped);
    EXPECT_EQ(platform_pulses(), (std::vector<std::pair<int, int32_t>>{
                                     {1, 25}, {2, 43}, {3, 61}, {4, 79}, {5, 97}}));
}

TEST_F(Generator, ThePlatformHearsOfEveryPulseOfEveryBurstAtItsWindowsTick) {
    fake.keys.assign(9991, '+');  // 1000.1: 56 pulses a tick
    int passes = 0;
    fake.on_key_poll = [&](FakePoll which) {
        if (which != FakePoll::key_pressed || !fake.keys.empty()) return;
        if (++passes % 100 == 0) ++fake.tick;  // time for the whole burst and more
        if (fake.tick > 5) fake_stop();
    };
    ASSERT_TRUE(fake_run({}, program_entry).stopped);
    ASSERT_FALSE(fake.pulses.empty());
    int per_tick[6] = {};
    for (size_t i = 0; i < fake.pulses.size(); ++i) {
        ASSERT_EQ(fake.pulses[i].count, int(i + 1)) << "pulse " << i + 1;
        ASSERT_GE(fake.pulses[i].tick, 0);
        ASSERT_LE(fake.pulses[i].tick, 5);
        ++per_tick[fake.pulses[i].tick];
    }
    EXPECT_EQ(int(fake.pulses.size()), pulse_count);
    for (int tick = 1; tick <= 5; ++tick) EXPECT_EQ(per_tick[tick], 56) << "tick " << tick;
}

TEST_F(Generator, APulseCarriesTheSecondReadingAndALeftOverBurstItsOldWindow) {
    start();
    fake.tick = 18;
    fake.on_tick_read = [] {
        if (fake.tick_reads == 3) fake.tick = 19;  // a tick edge between the two readings
    };
    EXPECT_EQ(pulses_in_steps(1), 1);
    fake.on_tick_read = nullptr;
    press("+260");  // 27.0: two a tick; the window the entry opened is at tick 19
    pulses_in_steps(10);
    fake.tick = 25;
    EXPECT_EQ(pulses_in_steps(1), 1);  // the window of tick 25 opens
    fake.tick = 60;
    EXPECT_EQ(pulses_in_steps(1), 1);  // its second pulse, the clock unread
    EXPECT_EQ(pulses_in_steps(10), 2);  // the window of tick 60
    const std::vector<FakePulse> last(fake.pulses.end() - 4, fake.pulses.end());
    EXPECT_EQ(fake.pulses.front().count, 1);
    EXPECT_EQ(fake.pulses.front().tick, 19);
    std::vector<int32_t> ticks;
    for (const FakePulse& p : last) ticks.push_back(p.tick);
    EXPECT_EQ(ticks, (std::vector<int32_t>{25, 25, 60, 60}));
    EXPECT_EQ(last.back().count, pulse_count);
}

TEST_F(Generator, ATickCountBehindTheMarkCountsNothingAsDue) {
    start();
    fake.tick = 18;
    pulses_in_steps(1);
    fake.tick = 5;
    EXPECT_EQ(pulses_in_steps(3), 0);
    press("+170");
    fake.tick = 3;  // behind the window's opening tick 5
    EXPECT_EQ(pulses_in_steps(10), 1);  // the pulse of the window opened by the press
    EXPECT_EQ(pulses_in_steps(10), 0);
}

// A step that emits nothing says when the next pulse falls due; with the
// clock moved one tick at a time and no key between, that pulse comes at
// exactly the tick said, and no step before it emits one. Random presses
// take the speed across both ranges, the switch at 18.0 and the limits.
TEST_F(Generator, AStepWithoutAPulseNamesTheTickOfTheNextPulse) {
    start();
    uint32_t seed = 20261225;
    auto random_below = [&](uint32_t n) {
        seed = seed * 1103515245 + 12345;
        return (seed >> 16) % n;
    };
    int64_t announced = -1;  // the tick last said; -1 once a press or a pulse made it stale
    int pulses_checked = 0, announcements = 0;
    std::string presses_made;
    for (int32_t tick = 1; tick <= 20000; ++tick) {
        fake.tick = tick;
        if (random_below(40) == 0) {
            const bool up = random_below(2) == 0;
            const uint32_t kind = random_below(4);
            const uint32_t count = kind == 0 ? random_below(400) + 1 : kind == 1 ? random_below(3000) + 1
                                                                                 : random_below(12) + 1;
            const std::string group = (up ? "+" : "-") + std::to_string(count);
            press(group.c_str());
            presses_made += " " + group;
            announced = -1;
        }
        for (int step = 0; step < 100; ++step) {
            const size_t dues_before = fake.dues.size();
            const int emitted = pulses_in_steps(1);
            SCOPED_TRACE("tick " + std::to_string(tick) + " after" + presses_made.substr(
                presses_made.size() > 80 ? presses_made.size() - 80 : 0));
            if (emitted == 1) {
                if (announced >= 0) {
                    EXPECT_EQ(tick, announced) << "a pulse at another tick than the one said";
                    ++pulses_checked;
                }
                EXPECT_EQ(fake.dues.size(), dues_before) << "a step that emitted also named a tick";
                announced = -1;
                continue;
            }
            ASSERT_EQ(fake.dues.size(), dues_before + 1) << "a step without a pulse named no tick";
            const int64_t said = fake.dues.back();
            EXPECT_GT(said, tick) << "the tick said is not in the future";
            if (announced >= 0) {
                EXPECT_EQ(said, announced) << "the tick said moved without a press";
            }
            announced = said;
            ++announcements;
            break;
        }
    }
    EXPECT_GT(pulses_checked, 1000);
    EXPECT_GT(announcements, 5000);
}

}  // namespace

#include "platform/core/click_placement.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "platform/core/ticks.hpp"

namespace {

constexpr int64_t MS = 1000000;
constexpr int64_t US = 1000;
constexpr int64_t HOUR = int64_t(3600) * 1000 * MS;

TEST(ClickPlacement, APulseSoundsAsOneCycleOfASquareWave) {
    struct Case {
        int64_t offset;
        int16_t sample;
    };
    const Case cases[] = {{-1, 0},      {0, 16384}, {11, 16384}, {12, -16384},
                          {23, -16384}, {24, 0},    {25, 0},     {-24, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(click_sample(c.offset), c.sample) << "offset " << c.offset;
}

TEST(ClickPlacement, LatencyIsFiftyMillisecondsUnlessTheDeviceHoldsMore) {
    struct Case {
        int64_t largest_delay_ns, latency_ns;
    };
    // clang-format off
    const Case cases[] = {
        {0, 50 * MS},
        {39700 * US, 50 * MS},
        {42540 * US, 50 * MS},   // through PulseAudio
        {45 * MS, 50 * MS},
        {45 * MS + 1, 51 * MS},  // whole milliseconds, rounded up
        {120200 * US, 126 * MS},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(click_latency_ns(c.largest_delay_ns), c.latency_ns) << c.largest_delay_ns;
}

// ---- A device whose clock runs at its own rate -----------------------------------

__extension__ typedef __int128 Wide;

// Plays CLICK_RATE * (1 + ppm / 10^6) frames a second by the monotonic clock,
// frame `first_frame` at `start_ns`; reports what it plays about every 20 ms,
// each report off by up to half a millisecond either way, as a sound server's
// interpolated figures are.
struct FakeDevice {
    int64_t ppm;
    int64_t start_ns = 5 * MS;
    int64_t first_frame = 1000;
    int64_t step_at_ns = -1;  // from here on every frame is heard later
    int64_t step_ns = 0;
    std::mt19937 random{20240611};
    int64_t next_report_ns = 5 * MS;

    int64_t rate_change_at_ns = -1;  // from here on it plays at ppm_after
    int64_t ppm_after = 0;

    static int64_t frames_per_1e15_ns(int64_t rate_ppm) {
        return CLICK_RATE * (1000000 + rate_ppm);
    }
    int64_t shift_ns(int64_t ns) const { return step_at_ns >= 0 && ns >= step_at_ns ? step_ns : 0; }
    static int64_t frames_in(int64_t ns, int64_t rate_ppm) {
        return int64_t(Wide(ns) * frames_per_1e15_ns(rate_ppm) / Wide(1000000000000000));
    }
    static int64_t ns_of(int64_t frames, int64_t rate_ppm) {
        return int64_t(Wide(frames) * Wide(1000000000000000) / frames_per_1e15_ns(rate_ppm));
    }
    // The frame being heard at `ns`.
    int64_t heard_at(int64_t ns) const {
        const int64_t since = ns - start_ns - shift_ns(ns);
        if (rate_change_at_ns < 0 || since < rate_change_at_ns - start_ns)
            return first_frame + frames_in(since, ppm);
        const int64_t before = frames_in(rate_change_at_ns - start_ns, ppm);
        return first_frame + before + frames_in(since - (rate_change_at_ns - start_ns), ppm_after);
    }
    // When `frame` is heard, as it really is.
    int64_t heard_when(int64_t frame, int64_t near_ns) const {
        const int64_t from_first = frame - first_frame;
        if (rate_change_at_ns < 0) return start_ns + shift_ns(near_ns) + ns_of(from_first, ppm);
        const int64_t before = frames_in(rate_change_at_ns - start_ns, ppm);
        if (from_first < before) return start_ns + shift_ns(near_ns) + ns_of(from_first, ppm);
        return rate_change_at_ns + shift_ns(near_ns) + ns_of(from_first - before, ppm_after);
    }
    // Every report up to `ns`.
    void report_until(FrameClock& clock, int64_t ns) {
        while (next_report_ns <= ns) {
            const int64_t noise = int64_t(random() % 49) - 24;  // +-24 frames: +-0.5 ms
            frame_clock_report(clock, next_report_ns, heard_at(next_report_ns) + noise);
            next_report_ns += 17 * MS + int64_t(random() % (6 * MS));
        }
    }
};

// The worst distance over a run, between where a click was heard and where
// it belonged: its tick's start plus L, plus its place in the tick's burst.
struct ClickRun {
    int64_t worst_ns = 0;
    int clicks = 0, late = 0;
    void note(int64_t heard_ns, int64_t wanted_ns) {
        const int64_t off = std::llabs(heard_ns - wanted_ns);
        if (off > worst_ns) worst_ns = off;
        ++clicks;
    }
};

constexpr int64_t L = 50 * MS;
constexpr int64_t BUFFER_NS = 40 * MS;

// The program wakes at the tick's start and emits its pulses, 5 us apart,
// the first 100 us after it; it has handed the device 40 ms of frames.
ClickRun run_device(FakeDevice& device, int64_t until_ns, int32_t first_tick, int32_t ticks_apart,
                    int pulses_a_tick) {
    FrameClock clock;
    frame_clock_reset(clock);
    ClickPlan plan;
    click_plan_start(plan, L);
    ClickRun run;
    for (int32_t tick = first_tick; tick_start_ns(tick) < until_ns; tick += ticks_apart) {
        const int64_t start = tick_start_ns(tick);
        for (int pulse = 0; pulse < pulses_a_tick; ++pulse) {
            const int64_t now = start + 100 * US + pulse * 5 * US;
            device.report_until(clock, now);
            const int64_t first_free = device.heard_at(now + BUFFER_NS);
            const ClickPlace placed = place_click(plan, clock, tick, start, first_free);
            if (placed.late) ++run.late;
            const int64_t burst_offset_ns = pulse * CLICK_FRAMES * 1000000000 / CLICK_RATE;
            run.note(device.heard_when(placed.start, now + L), start + L + burst_offset_ns);
        }
    }
    return run;
}

TEST(ClickPlacement, OverAnHourEveryClickOfADeviceThatRunsFastOrSlowIsWithinAMillisecondOfItsTick) {
    for (const int64_t ppm : {100, -100, 0}) {
        SCOPED_TRACE(testing::Message() << ppm << " ppm");
        FakeDevice device{ppm};
        // At 1.0: a pulse every 18 ticks from tick 18 on.
        const ClickRun run = run_device(device, HOUR, 18, 18, 1);
        EXPECT_EQ(run.clicks, 3641);
        EXPECT_EQ(run.late, 0);
        EXPECT_LE(run.worst_ns, 1 * MS);
    }
}

TEST(ClickPlacement, ADeviceWhoseRateChangesIsFollowedWithinAMillisecond) {
    // A sound server's rate may wander: here it jumps from 100 ppm fast to
    // 100 ppm slow half way through the hour.
    FakeDevice device{100};
    device.rate_change_at_ns = HOUR / 2;
    device.ppm_after = -100;
    const ClickRun run = run_device(device, HOUR, 18, 18, 1);
    EXPECT_EQ(run.late, 0);
    EXPECT_LE(run.worst_ns, 1 * MS);
}

TEST(ClickPlacement, OnceTheFitHasSettledTheClicksLieWithinAQuarterOfAMillisecond) {
    for (const int64_t ppm : {100, -100}) {
        SCOPED_TRACE(testing::Message() << ppm << " ppm");
        FakeDevice device{ppm};
        FrameClock clock;
        frame_clock_reset(clock);
        int64_t worst = 0;
        for (int64_t ns = 0; ns < HOUR / 4; ns += 10 * MS) {
            device.report_until(clock, ns);
            if (ns < 10000 * MS) continue;  // a full window of points
            const int64_t frame = frame_clock_frame_at(clock, ns + L);
            const int64_t off = std::llabs(device.heard_when(frame, ns) - (ns + L));
            if (off > worst) worst = off;
        }
        EXPECT_LE(worst, 250 * US);
    }
}

TEST(ClickPlacement, TheClicksOfABurstFollowBackToBackFromTheirTicksPlace) {
    for (const int64_t ppm : {100, -100}) {
        SCOPED_TRACE(testing::Message() << ppm << " ppm");
        FakeDevice device{ppm};
        // At 1000.1: 56 pulses every tick for a minute.
        const ClickRun run = run_device(device, 60000 * MS, 1, 1, 56);
        EXPECT_EQ(run.clicks, 56 * 1092);
        EXPECT_EQ(run.late, 0);
        // Each click 0.5 ms after the one before: all within a millisecond
        // of the grid means no gap and no overlap has crept in.
        EXPECT_LE(run.worst_ns, 1 * MS);
    }
}

TEST(ClickPlacement, ALatencyThatStepsIsFollowedWithinASecond) {
    FakeDevice device{100};
    device.step_at_ns = 1800000 * MS;  // after half an hour every frame is heard 10 ms later
    device.step_ns = 10 * MS;
    FrameClock clock;
    frame_clock_reset(clock);
    int64_t worst_after = 0;
    for (int64_t ns = 0; ns < 1900000 * MS; ns += 10 * MS) {
        device.report_until(clock, ns);
        if (ns < 1801000 * MS) continue;
        const int64_t frame = frame_clock_frame_at(clock, ns + L);
        const int64_t off = std::llabs(device.heard_when(frame, ns + L) - (ns + L));
        if (off > worst_after) worst_after = off;
    }
    EXPECT_LE(worst_after, 1 * MS);
}

// ---- Late pulses and the tick's places -------------------------------------------

// A clock fed exact reports: frame 48 * ms heard at every millisecond from 0 to `until_ms`.
FrameClock exact_clock(int64_t until_ms) {
    FrameClock clock;
    frame_clock_reset(clock);
    for (int64_t ms = 0; ms <= until_ms; ++ms) frame_clock_report(clock, ms * MS, 48 * ms);
    return clock;
}

TEST(ClickPlacement, APulseThatComesTooLateForItsPlaceGoesToTheFirstFreeFrameAndIsCounted) {
    const FrameClock clock = exact_clock(2000);
    ClickPlan plan;
    click_plan_start(plan, L);
    // Tick 18 starts at 988.657221 ms: its place is the frame heard at 1038.657221 ms, 49855.5.
    struct Step {
        int32_t tick;
        int64_t first_free;
        int64_t start;
        bool late;
    };
    const Step steps[] = {
        {18, 49000, 49856, false},  // on its place
        {18, 49000, 49880, false},  // the next pulse of the tick: one click on
        {18, 49950, 49950, true},   // its place, 49904, is gone: at once
        {18, 49950, 49974, true},   // and the next follows it, still behind its own place
        {19, 49990, 52492, false},  // a new tick: on its place again (1093.582622 ms)
        {20, 60000, 60000, true},   // 1148.5 ms was handed over already
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "tick " << s.tick << ", first free " << s.first_free);
        const ClickPlace placed =
            place_click(plan, clock, s.tick, tick_start_ns(s.tick), s.first_free);
        EXPECT_EQ(placed.start, s.start);
        EXPECT_EQ(placed.late, s.late);
    }
}

TEST(ClickPlacement, WithoutAClockEveryPulseIsPlayedAtOnceAndCountedLate) {
    FrameClock clock;
    frame_clock_reset(clock);
    EXPECT_FALSE(frame_clock_ready(clock));
    ClickPlan plan;
    click_plan_start(plan, L);
    const ClickPlace first = place_click(plan, clock, 18, tick_start_ns(18), 5000);
    EXPECT_EQ(first.start, 5000);
    EXPECT_TRUE(first.late);
    const ClickPlace second = place_click(plan, clock, 18, tick_start_ns(18), 5010);
    EXPECT_EQ(second.start, 5024);  // never over the click before
    EXPECT_TRUE(second.late);
    // A device that takes nothing gets a tick's worth of clicks back to back, no backlog.
    int played = 2, dropped = 0;
    for (int pulse = 0; pulse < 200; ++pulse) {
        const ClickPlace placed = place_click(plan, clock, 19, tick_start_ns(19), 5010);
        EXPECT_TRUE(placed.late);
        if (placed.dropped) {
            ++dropped;
        } else {
            EXPECT_EQ(placed.start, 5000 + 24 * played);
            ++played;
        }
    }
    EXPECT_EQ(played, 111);  // up to 7640, which starts 2630 frames after the first free one
    EXPECT_EQ(dropped, 91);
    const ClickPlace moving_again = place_click(plan, clock, 20, tick_start_ns(20), 9000);
    EXPECT_EQ(moving_again.start, 9000);
    EXPECT_FALSE(moving_again.dropped);
}

TEST(ClickPlacement, TheFirstReportAloneGivesAClockAtTheNominalRate) {
    FrameClock clock;
    frame_clock_reset(clock);
    frame_clock_report(clock, 100 * MS, 7000);
    ASSERT_TRUE(frame_clock_ready(clock));
    EXPECT_EQ(frame_clock_frame_at(clock, 100 * MS), 7000);
    EXPECT_EQ(frame_clock_frame_at(clock, 150 * MS), 9400);
    EXPECT_EQ(frame_clock_frame_at(clock, 100 * MS + 10 * US), 7000);  // 0.48 of a frame
    EXPECT_EQ(frame_clock_frame_at(clock, 100 * MS + 11 * US), 7001);  // 0.528
    frame_clock_reset(clock);
    EXPECT_FALSE(frame_clock_ready(clock));
}

TEST(ClickPlacement, AReportFarOffTheLineIsNotTakenAndAGapStartsTheClockAgain) {
    FrameClock clock = exact_clock(2000);
    EXPECT_EQ(frame_clock_frame_at(clock, 3000 * MS), 144000);
    frame_clock_report(clock, 2001 * MS, 48048 + 500);  // 10 ms off: a glitch
    EXPECT_EQ(frame_clock_frame_at(clock, 3000 * MS), 144000);
    // Three seconds without a report: the next one starts the clock afresh.
    frame_clock_report(clock, 5002 * MS, 300000);
    EXPECT_EQ(frame_clock_frame_at(clock, 5002 * MS), 300000);
    EXPECT_EQ(frame_clock_frame_at(clock, 5012 * MS), 300480);
    // A gap alone, with no glitch before it, starts it again all the same.
    FrameClock paused = exact_clock(2000);
    frame_clock_report(paused, 5002 * MS, 300000);
    EXPECT_EQ(frame_clock_frame_at(paused, 5002 * MS), 300000);
    EXPECT_EQ(frame_clock_frame_at(paused, 5012 * MS), 300480);
}

TEST(ClickPlacement, ReportsThatStayOffTheLineAndDisagreeAreFollowedWithinASecond) {
    // From 2010 ms every report is 200 to 240 frames ahead of the line, never
    // two alike: no step to agree on, yet after half a second the clock must
    // leave the old line for them.
    FrameClock clock = exact_clock(2000);
    int64_t last_off = 0;
    for (int64_t ms = 2010, k = 0; ms <= 3000; ms += 10, ++k) {
        last_off = 200 + (k % 3) * 20;
        frame_clock_report(clock, ms * MS, 48 * ms + last_off);
    }
    const int64_t off = frame_clock_frame_at(clock, 3000 * MS) - 48 * 3000;
    EXPECT_GE(off, 200 - 48);  // within a millisecond of the reports
    EXPECT_LE(off, 240 + 48);
}

}  // namespace

// ---- A new start, a new origin, a step --------------------------------------------

// Exact reports every 20 ms from `from_ms` to `until_ms` of a device at `ppm`
// that plays frame `frame_at_zero` at 0.
void report_exactly(FrameClock& clock, int64_t from_ms, int64_t until_ms, int64_t ppm,
                    int64_t frame_at_zero) {
    for (int64_t ms = from_ms; ms <= until_ms; ms += 20)
        frame_clock_report(clock, ms * MS, frame_at_zero + FakeDevice::frames_in(ms * MS, ppm));
}

TEST(ClickPlacement, ADeviceStartedAgainKeepsItsRateAndIsSteadyOnlyAfterHalfASecond) {
    FrameClock clock;
    frame_clock_reset(clock);
    EXPECT_FALSE(frame_clock_steady(clock));
    report_exactly(clock, 0, 240, 500, 0);
    EXPECT_FALSE(frame_clock_steady(clock));  // one point
    report_exactly(clock, 260, 4000, 500, 0);
    EXPECT_TRUE(frame_clock_steady(clock));
    // Started again: its frames from the next report, at the rate it had.
    frame_clock_restart(clock);
    EXPECT_FALSE(frame_clock_ready(clock));
    frame_clock_report(clock, 5000 * MS, 1000000);
    ASSERT_TRUE(frame_clock_ready(clock));
    EXPECT_FALSE(frame_clock_steady(clock));
    EXPECT_EQ(frame_clock_frame_at(clock, 6000 * MS), 1000000 + 48024);  // 500 ppm fast
    // Reset, it is the nominal rate again.
    frame_clock_reset(clock);
    frame_clock_report(clock, 5000 * MS, 1000000);
    EXPECT_EQ(frame_clock_frame_at(clock, 6000 * MS), 1000000 + 48000);
}

TEST(ClickPlacement, AClockShiftedWithTheTickOriginGivesTheSameFramesAtTheSameInstants) {
    FrameClock clock;
    frame_clock_reset(clock);
    report_exactly(clock, 0, 700, -300, 5000);
    const int64_t before = frame_clock_frame_at(clock, 800 * MS);
    frame_clock_shift(clock, 600 * MS);  // tick 0 taken again 600 ms later
    EXPECT_EQ(frame_clock_frame_at(clock, 200 * MS), before);
    // Reports go on in the new count, on the same line.
    report_exactly(clock, 120, 1000, -300, 5000 + FakeDevice::frames_in(600 * MS, -300));
    EXPECT_EQ(frame_clock_frame_at(clock, 200 * MS), before);
    EXPECT_TRUE(frame_clock_steady(clock));
}

TEST(ClickPlacement, ADelayThatStepsOnceIsFollowedAfterThreeReportsThatAgree) {
    FrameClock clock;
    frame_clock_reset(clock);
    report_exactly(clock, 0, 3000, 0, 0);
    // From 3010 ms every frame is heard 6 ms later: 288 frames fewer heard at each instant.
    report_exactly(clock, 3010, 3030, 0, -288);
    EXPECT_EQ(frame_clock_frame_at(clock, 3100 * MS), 148800);  // two reports: not yet
    report_exactly(clock, 3050, 3050, 0, -288);
    EXPECT_EQ(frame_clock_frame_at(clock, 3100 * MS), 148800 - 288);
}

TEST(ClickPlacement, AClickMoreThanATickLateIsNotPlayedAndOneLessIsPlayedAndSaysHowLate) {
    const FrameClock clock = exact_clock(2000);
    ClickPlan plan;
    click_plan_start(plan, L);
    // Tick 18's place is frame 49856.
    struct Case {
        int64_t first_free;
        bool late, dropped;
        int64_t late_by;
    };
    const Case cases[] = {
        {49856, false, false, 0},
        {49857, true, false, 1},
        {49856 + LATEST_CLICK_FRAMES, true, false, LATEST_CLICK_FRAMES},
        {49857 + LATEST_CLICK_FRAMES, true, true, LATEST_CLICK_FRAMES + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_free);
        click_plan_start(plan, L);
        const ClickPlace placed = place_click_nth(plan, clock, tick_start_ns(18), 0, c.first_free);
        EXPECT_EQ(placed.late, c.late);
        EXPECT_EQ(placed.dropped, c.dropped);
        EXPECT_EQ(placed.late_by, c.late_by);
        EXPECT_FALSE(placed.unplaced);
    }
}

#include "platform/core/jack_placement.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/core/ticks.hpp"

namespace {

constexpr int64_t MS = 1000000;
constexpr int64_t SECOND = 1000 * MS;
__extension__ typedef __int128 Wide;

TEST(JackPlacement, TheClickIsOneSquareCycleAtTwoKilohertzOfTheServersRate) {
    struct Case {
        int64_t rate, frames;
    };
    const Case lengths[] = {{48000, 24}, {44100, 22}, {96000, 48}, {22050, 12}, {8000, 4}};
    for (const Case& c : lengths) EXPECT_EQ(jack_click_frames(c.rate), c.frames) << c.rate;
    struct Sample {
        int64_t offset;
        float sample;
    };
    const Sample samples[] = {{-1, 0.0f}, {0, 0.5f},   {10, 0.5f}, {11, -0.5f},
                              {21, -0.5f}, {22, 0.0f}, {40, 0.0f}};
    for (const Sample& s : samples)
        EXPECT_EQ(jack_click_sample(s.offset, 22), s.sample) << "offset " << s.offset;
}

TEST(JackPlacement, LatencyIsTwoPeriodsAndTenMillisecondsInWholeMilliseconds) {
    struct Case {
        int64_t period, rate, latency_ns;
    };
    const Case cases[] = {
        {1024, 48000, 53 * MS},   // 42.67 ms + 10
        {256, 48000, 21 * MS},    // 10.67 ms + 10
        {2048, 44100, 103 * MS},  // 92.88 ms + 10
        {480, 48000, 30 * MS},    // exactly 20 ms + 10: nothing to round
    };
    for (const Case& c : cases)
        EXPECT_EQ(jack_latency_ns(c.period, c.rate), c.latency_ns) << c.period << " at " << c.rate;
}

TEST(JackPlacement, TheServersFrameCountGoesOnPastItsWrap) {
    struct Case {
        int64_t previous;
        uint32_t frame;
        int64_t on;
    };
    const Case cases[] = {
        {-1, 5000, 5000},
        {5000, 6024, 6024},
        {0xFFFFFC00, 0x00000000, 0x100000000},
        {0x1FFFFFF00, 0x00000100, 0x200000100},
        {0x100000400, 0x00000000, 0x100000000},  // a reading a little behind the last
    };
    for (const Case& c : cases) EXPECT_EQ(jack_frame_on(c.previous, c.frame), c.on) << c.previous;
}

// ---- The server's frames on the clock ------------------------------------------------

// A server that runs `rate` x (1 + ppm / 10^6) frames a second, frame 0 at
// instant 0, reading the start of every cycle of 1024 frames for `seconds`.
// From `step_at_s` on, every frame begins `step_frames` later, as when the
// dummy backend's timer wakes up late once.
JackClock server_clock(int64_t rate, int64_t ppm, int64_t seconds, int64_t step_at_s = -1,
                       int64_t step_frames = 0) {
    JackClock clock;
    jack_clock_reset(clock, rate);
    const Wide real_rate_num = Wide(rate) * (1000000 + ppm);  // frames a second x 10^6
    for (int64_t frame = 0;; frame += 1024) {
        int64_t ns = int64_t(Wide(frame) * SECOND * 1000000 / real_rate_num);
        if (step_at_s >= 0 && ns >= step_at_s * SECOND)
            ns += int64_t(Wide(step_frames) * SECOND * 1000000 / real_rate_num);
        if (ns > seconds * SECOND) break;
        jack_clock_report(clock, ns, frame);
    }
    return clock;
}

std::vector<JackEvent> place(JackPlan& plan, const JackClock& clock, int64_t tick, int64_t n) {
    std::vector<JackEvent> out(2 * JACK_TICK_PULSES + 1);
    const int count =
        jack_place_tick(plan, clock, tick_start_ns(tick), tick_start_ns(tick + 1), n, out.data());
    out.resize(size_t(count));
    return out;
}

std::vector<int64_t> frames_of(const std::vector<JackEvent>& events, uint8_t byte) {
    std::vector<int64_t> frames;
    for (const JackEvent& e : events)
        if (e.byte == byte) frames.push_back(e.frame);
    return frames;
}

TEST(JackPlacement, APulseGoesToTheFrameOfItsTicksStartPlusL) {
    const JackClock clock = server_clock(48000, 0, 3);
    JackPlan plan;
    jack_plan_start(plan, 53 * MS, 24);
    // Tick 18 starts at 0.988657221 s; plus 53 ms is frame 49999.55.
    const std::vector<JackEvent> first = place(plan, clock, 18, 1);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].byte, MIDI_START);
    EXPECT_EQ(first[0].frame, 50000);
    EXPECT_EQ(frames_of(first, JACK_CLICK), std::vector<int64_t>{50000});
    EXPECT_EQ(frames_of(first, MIDI_CLOCK), std::vector<int64_t>{50000});
    // Eighteen ticks later, 47455.53 frames: the Start only once.
    const std::vector<JackEvent> second = place(plan, clock, 36, 1);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(frames_of(second, JACK_CLICK), std::vector<int64_t>{97455});
    EXPECT_EQ(frames_of(second, MIDI_CLOCK), std::vector<int64_t>{97455});
}

TEST(JackPlacement, ABurstsClicksFollowBackToBackAndItsClocksSpreadOverTheTick) {
    const JackClock clock = server_clock(48000, 0, 3);
    JackPlan plan;
    jack_plan_start(plan, 53 * MS, 24);
    // At 1000.1, 56 pulses in tick 1 (0.054925402 s to 0.109850803 s): from frame 5180.
    const std::vector<JackEvent> events = place(plan, clock, 1, 56);
    ASSERT_EQ(events.size(), 113u);
    const std::vector<int64_t> clicks = frames_of(events, JACK_CLICK);
    const std::vector<int64_t> clocks = frames_of(events, MIDI_CLOCK);
    ASSERT_EQ(clicks.size(), 56u);
    ASSERT_EQ(clocks.size(), 56u);
    for (size_t i = 0; i < 56; ++i) EXPECT_EQ(clicks[i], 5180 + 24 * int64_t(i)) << i;
    // 2636.36 frames over 56 clocks: 47.08 apart, each within half a frame of its even place.
    EXPECT_EQ(clocks[0], 5180);
    EXPECT_EQ(clocks[1], 5227);
    EXPECT_EQ(clocks[2], 5275);
    EXPECT_EQ(clocks[3], 5322);
    EXPECT_EQ(clocks[55], 7770);
    for (size_t i = 0; i < 56; ++i) {
        const double even = 5180.41930 + double(i) * 2636.4193 / 56;
        EXPECT_NEAR(double(clocks[i]), even, 0.5 + 1e-3) << i;
    }
    for (size_t i = 1; i < events.size(); ++i) EXPECT_LE(events[i - 1].frame, events[i].frame) << i;
}

TEST(JackPlacement, ASecondBurstInTheSameTickFollowsTheFirst) {
    const JackClock clock = server_clock(48000, 0, 3);
    JackPlan plan;
    jack_plan_start(plan, 53 * MS, 24);
    place(plan, clock, 1, 10);  // clicks 5180 to 5420, clocks 5180 to 7553 (2636.42 / 10 apart)
    const std::vector<JackEvent> events = place(plan, clock, 1, 3);
    // Clicks on after the first burst's; clocks spread over the rest of the
    // tick, up to tick 2's start plus L, frame 7817: 4 gaps of 66 frames.
    EXPECT_EQ(frames_of(events, JACK_CLICK), (std::vector<int64_t>{5420, 5444, 5468}));
    EXPECT_EQ(frames_of(events, MIDI_CLOCK), (std::vector<int64_t>{7619, 7685, 7751}));
}

TEST(JackPlacement, ThePlacesFollowAServerClockThatRunsFastOrSlow) {
    struct Case {
        int64_t rate, ppm, frame;  // the frame of tick 180 (9.887 s) plus 53 ms
    };
    const Case cases[] = {{48000, 0, 477099}, {48000, 50, 477123}, {44100, -80, 438300}};
    for (const Case& c : cases) {
        const JackClock clock = server_clock(c.rate, c.ppm, 12);
        JackPlan plan;
        jack_plan_start(plan, 53 * MS, jack_click_frames(c.rate));
        const std::vector<int64_t> clicks = frames_of(place(plan, clock, 180, 1), JACK_CLICK);
        ASSERT_EQ(clicks.size(), 1u);
        EXPECT_NEAR(double(clicks[0]), double(c.frame), 1.0) << c.rate << " " << c.ppm;
    }
}

TEST(JackPlacement, ThePlacesFollowAStepOfTheServersFramesWithinHalfASecond) {
    // Tick 180 plus 53 ms is 9.94 s, frame 477099 without the step. The
    // server's frames step 9 frames later at 9 s: 0.94 s on, the frame heard
    // then is 9 frames earlier, and so is the pulse's place. The line of 8 s
    // alone would still be most of the step behind.
    struct Case {
        int64_t step_at_s, step_frames, frame;
    };
    const Case cases[] = {{9, 9, 477090}, {9, -9, 477108}, {5, 40, 477059}};
    for (const Case& c : cases) {
        const JackClock clock = server_clock(48000, 0, 10, c.step_at_s, c.step_frames);
        JackPlan plan;
        jack_plan_start(plan, 53 * MS, 24);
        const std::vector<int64_t> clicks = frames_of(place(plan, clock, 180, 1), JACK_CLICK);
        ASSERT_EQ(clicks.size(), 1u);
        EXPECT_NEAR(double(clicks[0]), double(c.frame), 1.0) << c.step_frames << " at " << c.step_at_s;
    }
}

TEST(JackPlacement, NothingGoesBeforeWhatWasPlacedAlready) {
    const JackClock clock = server_clock(48000, 0, 3);
    JackPlan plan;
    jack_plan_start(plan, 53 * MS, 24);
    place(plan, clock, 1, 56);  // clicks up to 6524, clocks up to 7770
    // A tick placed after it with a shorter L (as after a jump of the line)
    // would begin before both ends: it begins after them instead.
    plan.latency_ns = 0;
    const std::vector<JackEvent> events = place(plan, clock, 2, 2);
    EXPECT_EQ(frames_of(events, JACK_CLICK), (std::vector<int64_t>{6524, 6548}));
    EXPECT_EQ(frames_of(events, MIDI_CLOCK), (std::vector<int64_t>{7770, 7770}));
    const JackEvent stop = jack_place_stop(plan, 100);
    EXPECT_EQ(stop.byte, MIDI_STOP);
    EXPECT_EQ(stop.frame, 7770);
    EXPECT_EQ(jack_place_stop(plan, 9000).frame, 9000);
}

// ---- Rendering -----------------------------------------------------------------------

struct MidiByte {
    uint32_t offset;
    uint8_t byte;
    bool operator==(const MidiByte&) const = default;
};

void note_midi(void* buffer, uint32_t offset, uint8_t byte) {
    static_cast<std::vector<MidiByte>*>(buffer)->push_back({offset, byte});
}

struct Renderer : ::testing::Test {
    // The clicks' ring and the MIDI bytes', each event put where it belongs.
    struct Rings {
        JackEventRing clicks, midi;
        void put(const JackEvent& e) { (e.byte == JACK_CLICK ? clicks : midi).put(e); }
    } ring;
    JackRender render;
    std::vector<float> audio = std::vector<float>(1024, 9.0f);
    std::vector<MidiByte> midi;

    void SetUp() override { jack_render_start(render); }
    void period(int64_t start) {
        midi.clear();
        jack_render(render, ring.clicks, ring.midi, start, 1024, 24, audio.data(), note_midi, &midi);
    }
    // The frames of the period with the click's +0.5 ("+"), -0.5 ("-") or silence (".").
    std::string shape(size_t from, size_t to) const {
        std::string text;
        for (size_t i = from; i < to; ++i)
            text += audio[i] == 0.5f ? '+' : audio[i] == -0.5f ? '-' : audio[i] == 0.0f ? '.' : '?';
        return text;
    }
};

const std::string CLICK = std::string(12, '+') + std::string(12, '-');

TEST_F(Renderer, AClickSoundsAtItsFrameAndSilenceElsewhere) {
    ring.put({100, JACK_CLICK});
    period(0);
    EXPECT_EQ(shape(98, 126), ".." + CLICK + "..");
    EXPECT_EQ(shape(0, 98), std::string(98, '.'));
    EXPECT_EQ(shape(126, 1024), std::string(898, '.'));
    EXPECT_EQ(ring.clicks.peek(), nullptr);
    EXPECT_EQ(render.late_clicks, 0u);
}

TEST_F(Renderer, AClickAcrossThePeriodsEndGoesOnInTheNext) {
    ring.put({1020, JACK_CLICK});
    ring.put({1044, JACK_CLICK});
    period(0);
    EXPECT_EQ(shape(1016, 1024), "....++++");
    period(1024);
    EXPECT_EQ(shape(0, 46), CLICK.substr(4) + CLICK + "..");
    EXPECT_EQ(render.late_clicks, 0u);
}

TEST_F(Renderer, WhatComesAfterItsFrameIsPlayedAtOnceAndCountedLate) {
    ring.put({500, JACK_CLICK});
    ring.put({500, MIDI_CLOCK});
    ring.put({524, JACK_CLICK});
    ring.put({1100, JACK_CLICK});
    ring.put({1100, MIDI_CLOCK});
    period(1024);  // the cycle of frame 500 went by
    EXPECT_EQ(shape(0, 50), CLICK + CLICK + "..");
    EXPECT_EQ(shape(75, 101), "." + CLICK + ".");
    EXPECT_EQ(midi, (std::vector<MidiByte>{{0, MIDI_CLOCK}, {76, MIDI_CLOCK}}));
    EXPECT_EQ(render.clicks, 3u);
    EXPECT_EQ(render.late_clicks, 2u);
    EXPECT_EQ(render.late_bytes, 1u);
}

// A second burst in a tick: its clicks come after clocks of the first burst
// that were handed over already, and are still heard at their frames.
TEST_F(Renderer, ClicksAndClocksEachKeepTheirOwnOrder) {
    ring.put({100, JACK_CLICK});
    ring.put({100, MIDI_CLOCK});
    ring.put({900, MIDI_CLOCK});
    ring.put({124, JACK_CLICK});  // handed over after the clock at 900
    ring.put({950, MIDI_CLOCK});
    period(0);
    EXPECT_EQ(shape(100, 148), CLICK + CLICK);
    EXPECT_EQ(midi, (std::vector<MidiByte>{{100, MIDI_CLOCK}, {900, MIDI_CLOCK}, {950, MIDI_CLOCK}}));
    EXPECT_EQ(render.late_clicks, 0u);
}

TEST_F(Renderer, MidiBytesGoAtTheirOffsetsAndLaterOnesWait) {
    ring.put({2000, MIDI_START});
    ring.put({2000, MIDI_CLOCK});
    ring.put({2047, MIDI_CLOCK});
    ring.put({2048, MIDI_CLOCK});
    period(1024);
    EXPECT_EQ(midi, (std::vector<MidiByte>{{976, MIDI_START}, {976, MIDI_CLOCK}, {1023, MIDI_CLOCK}}));
    ASSERT_NE(ring.midi.peek(), nullptr);
    EXPECT_EQ(ring.midi.peek()->frame, 2048);
    period(2048);
    EXPECT_EQ(midi, (std::vector<MidiByte>{{0, MIDI_CLOCK}}));
    EXPECT_EQ(render.late_bytes, 0u);
}

TEST(JackRing, HoldsItsCapacityInOrderAndRefusesMore) {
    static SpscRing<JackEvent, 8> ring;
    for (int round = 0; round < 3; ++round) {  // across the wrap of the indices' ring
        for (int i = 0; i < 8; ++i) EXPECT_TRUE(ring.put({round * 10 + i, MIDI_CLOCK})) << i;
        EXPECT_FALSE(ring.put({99, MIDI_CLOCK}));
        EXPECT_EQ(ring.waiting(), 8u);
        for (int i = 0; i < 8; ++i) {
            ASSERT_NE(ring.peek(), nullptr);
            EXPECT_EQ(ring.peek()->frame, round * 10 + i);
            ring.drop();
        }
        EXPECT_EQ(ring.peek(), nullptr);
    }
}

}  // namespace

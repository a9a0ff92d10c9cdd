/*
 * Builds books of waiting clicks, runs them through hearing, underruns, stops, rendering, placing
 * and placing again, and checks which counter each pulse ends in. A pulse enters with a start
 * frame and a distance from its place, waits oldest first, and leaves as at place, late, early,
 * unplaced or not heard. Some cases append clicks directly, to fix those numbers by hand; others
 * go through a plan and a frame clock, which work the start out from the tick's time. The last
 * cases check the line of text made from the counters and the reason given for a stop.
 */
#include "platform/core/click_book.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/core/ticks.hpp"

namespace {

// Nanoseconds in a millisecond. Times here are in nanoseconds while places and distances are in
// frames, 48 to the millisecond, so the two must not be mixed.
constexpr int64_t MS = 1000000;
// The delay given to each plan: a tick's first click has its place at the frame the device plays
// 50 ms after the tick starts.
constexpr int64_t L = 50 * MS;

// A book of its own for each case: a ClickBook is some 40 kB.
struct Book {
    // The braces zero every counter and the count of waiting clicks, which the exact comparisons
    // in the cases rely on.
    ClickBook book{};

    // Appends a waiting click without a plan or a clock, so start and late_by need not agree with
    // each other. Starts must be given in rising order, since the oldest click is expected at
    // index 0, and there is no check against CLICK_BOOK_CAPACITY.
    void wait(int64_t start, int64_t late_by = 0, bool unplaced = false, int64_t nth = 0,
              int64_t tick_start_ns = 0) {
        // Index count is the slot just past the newest click, so it has to be filled before count
        // is raised. pulses goes up too, because a waiting click is also a pulse made.
        click_book_at(book, book.count) = {start, tick_start_ns, nth, late_by, unplaced};
        ++book.count;
        ++book.pulses;
    }
    // Besides returning the line, checks that the length reported leaves out the closing zero and
    // that the text is closed exactly there.
    std::string summary(const ClickEnd& end = {false, "", false}) const {
        char line[256];
        const size_t length = click_book_summary(book, end, line, sizeof line);
        EXPECT_EQ(length, std::strlen(line));
        return line;
    }
};

// A device that has played frame `frame` at 0 ns, at the nominal rate.
FrameClock clock_with(int64_t frame) {
    // A single report ties frame `frame` to 0 ns. Two such clocks thus differ by a constant number
    // of frames at every instant, which the case with a moved line uses to shift all places by a
    // known amount.
    FrameClock clock;
    frame_clock_reset(clock);
    frame_clock_report(clock, 0, frame);
    return clock;
}

// The limit is 48 frames either way and belongs to "at place": 48 counts as at place, 49 as late.
// The unplaced flag is looked at before the distance, so 2000 frames with the flag set raise
// neither late nor latest_by.
TEST(ClickBook, AClickHeardIsJudgedByHowFarFromItsPlaceTheLineSaysItWas) {
    enum What { AT_PLACE, LATE, EARLY, UNPLACED };
    struct Case {
        int64_t late_by;
        bool unplaced;
        What what;
    };
    // clang-format off
    const Case cases[] = {
        {0, false, AT_PLACE},
        {48, false, AT_PLACE},    // a millisecond exactly
        {49, false, LATE},
        {-48, false, AT_PLACE},
        {-49, false, EARLY},
        {2000, true, UNPLACED},   // before the device played: no place to be late to
        {-2000, true, UNPLACED},
    };
    // clang-format on
    for (const Case& c : cases) {
        Book b;
        b.wait(100, c.late_by, c.unplaced);
        // The click covers frames 100 to 123, so 124 frames both written and played are the least
        // that let it be heard.
        click_book_hear(b.book, 124, 124);
        const ClickBook& book = b.book;
        const std::string at = "late by " + std::to_string(c.late_by);
        EXPECT_EQ(book.count, 0) << at;
        EXPECT_EQ(book.at_place, c.what == AT_PLACE ? 1u : 0u) << at;
        EXPECT_EQ(book.late, c.what == LATE ? 1u : 0u) << at;
        EXPECT_EQ(book.latest_by, c.what == LATE ? c.late_by : 0) << at;
        EXPECT_EQ(book.early, c.what == EARLY ? 1u : 0u) << at;
        // earliest_by is kept as a positive size: a late_by of -49 gives 49.
        EXPECT_EQ(book.earliest_by, c.what == EARLY ? -c.late_by : 0) << at;
        EXPECT_EQ(book.unplaced, c.what == UNPLACED ? 1u : 0u) << at;
        EXPECT_EQ(book.not_heard, 0u) << at;
    }
}

// A click is heard once both written and played have reached its start plus CLICK_FRAMES. With
// 1000 written and 200 played, the clicks ending at 124 and 148 are heard, and the one ending at
// 324 waits on.
TEST(ClickBook, AClickIsHeardOnceHandedOverWholeAndPlayedToItsLastFrameOldestFirst) {
    struct Case {
        int64_t written, played;
        int heard;  // of the clicks at 100, 124 and 300
    };
    // clang-format off
    const Case cases[] = {
        {0, 0, 0},
        {124, 123, 0},
        {123, 1000, 0},   // played by the line, but its end not yet given
        {124, 124, 1},
        {148, 148, 2},    // back to back
        {1000, 200, 2},
        {1000, 1000, 3},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Each click gets a different distance, so the three counters tell which of them were
        // heard and not just how many.
        Book b;
        b.wait(100);
        b.wait(124, 100);
        b.wait(300, -100);
        click_book_hear(b.book, c.written, c.played);
        const std::string at =
            "written " + std::to_string(c.written) + ", played " + std::to_string(c.played);
        EXPECT_EQ(b.book.count, 3 - c.heard) << at;
        EXPECT_EQ(b.book.at_place, c.heard >= 1 ? 1u : 0u) << at;
        EXPECT_EQ(b.book.late, c.heard >= 2 ? 1u : 0u) << at;
        EXPECT_EQ(b.book.early, c.heard >= 3 ? 1u : 0u) << at;
        const int64_t oldest[] = {100, 124, 300};
        if (c.heard < 3) {
            EXPECT_EQ(click_book_at(b.book, 0).start, oldest[c.heard]) << at;
        }
    }
}

TEST(ClickBook, TheClicksNotPlayedAreLostAtAnUnderrunAndAtAStopAfterThePulseLastHeard) {
    Book b;
    for (int64_t start : {100, 200, 300, 400}) b.wait(start);
    // The clicks end at 124, 224, 324 and 424. Those that ended by frame 250 must be counted as
    // heard before the rest are given up, or two played pulses would be reported as lost.
    click_book_underrun(b.book, 250, 250);  // the first two heard
    EXPECT_EQ(b.book.at_place, 2u);
    EXPECT_EQ(b.book.not_heard, 2u);
    EXPECT_EQ(b.book.underruns, 1u);
    EXPECT_EQ(b.book.count, 0);

    for (int64_t start : {500, 600, 700}) b.wait(start);  // pulses 5 to 7
    click_book_hear(b.book, 650, 650);
    // Seven pulses made less the one still waiting gives 6, the pulse last heard. The stop is
    // noted while that click still waits, as giving up empties the book and the difference would
    // then be 7.
    click_book_stop(b.book);
    EXPECT_EQ(b.book.pulses_at_stop, 6u);
    // Gives up what waits, as an underrun does, but leaves the underruns counter alone.
    click_book_give_up(b.book, 650, 650);
    EXPECT_EQ(b.book.not_heard, 3u);
    EXPECT_EQ(b.book.underruns, 1u);
    EXPECT_EQ(b.book.pulses, 7u);

    // A pulse that comes after the stop never waits: it raises pulses and not_heard together, so
    // that the totals still agree.
    click_book_pulse_unplayed(b.book);
    EXPECT_EQ(b.book.pulses, 8u);
    EXPECT_EQ(b.book.not_heard, 4u);
}

TEST(ClickBook, TheSoundIsTheSameWhereverTheWritesSplitIt) {
    // Clicks at 10, back to back at 34, and one that starts past the end.
    const int64_t starts[] = {10, 34, 90};
    constexpr int64_t FRAMES = 80;
    std::vector<int16_t> expected(FRAMES, 0);
    // Builds the expected sound frame by frame: silence, samples at 10 to 33 and 34 to 57, and
    // nothing from the click at 90, which starts past the 80 frames.
    for (int64_t start : starts)
        for (int64_t frame = start; frame < start + CLICK_FRAMES && frame < FRAMES; ++frame)
            expected[size_t(frame)] = click_sample(frame - start);
    // Chunks of 1, 7 and 23 cut clicks in the middle, 16 divides the sound evenly and 80 takes it
    // in one write. With 23 the last write is only 11 frames.
    for (int64_t chunk : {1, 7, 16, 23, 80}) {
        Book b;
        for (int64_t start : starts) b.wait(start);
        // Filled with 99 rather than zero, so a render that left the silent frames unwritten would
        // be noticed.
        std::vector<int16_t> sound(FRAMES, 99);
        for (int64_t first = 0; first < FRAMES; first += chunk) {
            const int64_t count = first + chunk < FRAMES ? chunk : FRAMES - first;
            click_book_render(b.book, first, count, &sound[size_t(first)]);
        }
        EXPECT_EQ(sound, expected) << "in writes of " << chunk;
    }
}

// A click starts at its place or at the first free frame, whichever is later, and late_by is the
// difference. The greatest lateness allowed is LATEST_CLICK_FRAMES itself; one frame more and the
// pulse counts as not heard instead of waiting.
TEST(ClickBook, APulseWaitsAtItsPlaceOrLateOrIsNotHeard) {
    const int64_t tick_start = 1000 * MS;
    const FrameClock clock = clock_with(0);
    const int64_t place = frame_clock_frame_at(clock, tick_start + L);
    struct Case {
        int64_t first_free;  // from its place
        bool waits;
        int64_t start;  // from its place
    };
    // clang-format off
    const Case cases[] = {
        {-5000, true, 0},
        {0, true, 0},
        {100, true, 100},                               // late
        {LATEST_CLICK_FRAMES, true, LATEST_CLICK_FRAMES},
        {LATEST_CLICK_FRAMES + 1, false, 0},            // its place long gone
    };
    // clang-format on
    for (const Case& c : cases) {
        // A new book and a new plan for each case, because a plan remembers where its last click
        // ended and would push the next one back.
        Book b;
        ClickPlan plan;
        click_plan_start(plan, L);
        click_book_pulse(b.book, plan, clock, 18, tick_start, place + c.first_free);
        const std::string at = "first free " + std::to_string(c.first_free);
        EXPECT_EQ(b.book.pulses, 1u) << at;
        EXPECT_EQ(b.book.count, c.waits ? 1 : 0) << at;
        EXPECT_EQ(b.book.not_heard, c.waits ? 0u : 1u) << at;
        if (c.waits) {
            const ClickPending& click = click_book_at(b.book, 0);
            EXPECT_EQ(click.start, place + c.start) << at;
            EXPECT_EQ(click.late_by, c.start) << at;
            EXPECT_EQ(click.tick_start_ns, tick_start) << at;
            EXPECT_FALSE(click.unplaced) << at;
        }
    }
}

TEST(ClickBook, APulseBeyondTheClicksThatMayWaitIsNotHeard) {
    Book b;
    ClickPlan plan;
    click_plan_start(plan, L);
    const FrameClock clock = clock_with(0);
    constexpr int HALF = CLICK_BOOK_CAPACITY / 2;
    // The loop includes its upper bound and so makes one pulse more than may wait. The newest
    // pulse is the one refused; the clicks already waiting stay.
    for (int tick = 18; tick <= 18 + CLICK_BOOK_CAPACITY; ++tick)
        click_book_pulse(b.book, plan, clock, tick, tick_start_ns(tick), 0);
    EXPECT_EQ(b.book.count, CLICK_BOOK_CAPACITY);
    EXPECT_EQ(b.book.not_heard, 1u);
    EXPECT_EQ(b.book.pulses, uint64_t(CLICK_BOOK_CAPACITY) + 1);
    // Half of them heard, and as many more: the ring keeps them in order across its end.
    const int64_t half_heard = click_book_at(b.book, HALF - 1).start + CLICK_FRAMES;
    // The frame given is the exact end of the click at index HALF - 1, so half the book is freed
    // and the oldest click left is that of tick 18 + HALF.
    click_book_hear(b.book, half_heard, half_heard);
    EXPECT_EQ(b.book.at_place, uint64_t(HALF));
    for (int tick = 2000; tick < 2000 + HALF; ++tick)
        click_book_pulse(b.book, plan, clock, tick, tick_start_ns(tick), 0);
    ASSERT_EQ(b.book.count, CLICK_BOOK_CAPACITY);
    for (int i = 0; i < CLICK_BOOK_CAPACITY; ++i) {
        // The first half holds the remaining old ticks and the second the new ones from 2000. The
        // refused tick, 18 + CLICK_BOOK_CAPACITY, must not appear.
        const int64_t tick = i < HALF ? 18 + HALF + i : 2000 + i - HALF;
        EXPECT_EQ(click_book_at(b.book, i).tick_start_ns, tick_start_ns(tick)) << i;
    }
}

// Only a click with no frame written yet may move; once its first frame is out its start is fixed
// and only late_by changes. With the line moved on by 480 and one frame written, the start stays
// and late_by becomes -480.
TEST(ClickBook, WhenTheLineMovesAClickNotBegunMovesWithItAndOneHandedOverIsLateByIt) {
    const int64_t tick_start = 1000 * MS;
    const FrameClock before = clock_with(0);
    struct Case {
        int64_t moved;    // how far on the frame the device plays at an instant is now
        int64_t written;  // from the first click's old start
        bool moves;
        int64_t late_by;
        bool heard;  // not given up
    };
    // clang-format off
    const Case cases[] = {
        {480, 0, true, 0, true},                // not begun: at its new place
        {-480, -1000, true, 0, true},
        {480, 1, false, -480, true},            // begun: the device plays it early now
        {-480, 24, false, 480, true},           // handed over: late by what the line moved
        {-4000, 0, false, 0, false},            // not begun, its new place long gone
    };
    // clang-format on
    for (const Case& c : cases) {
        Book b;
        ClickPlan plan;
        click_plan_start(plan, L);
        click_book_pulse(b.book, plan, before, 18, tick_start, 0);
        // Both pulses have the same tick and time, so the second has its place CLICK_FRAMES after
        // the first. This shows whether the order within a tick survives placing again.
        click_book_pulse(b.book, plan, before, 18, tick_start, 0);  // the tick's second pulse
        const int64_t old_start = click_book_at(b.book, 0).start;
        const FrameClock after = clock_with(c.moved);
        const int64_t new_place = frame_clock_frame_at(after, tick_start + L);
        ASSERT_EQ(new_place, old_start + c.moved);
        click_book_place_again(b.book, plan, after, old_start + c.written);
        const std::string at =
            "moved " + std::to_string(c.moved) + ", written " + std::to_string(c.written);
        ASSERT_EQ(b.book.count, c.heard ? 2 : 0) << at;
        EXPECT_EQ(b.book.not_heard, c.heard ? 0u : 2u) << at;
        if (!c.heard) continue;
        const ClickPending& first = click_book_at(b.book, 0);
        EXPECT_EQ(first.start, c.moves ? new_place : old_start) << at;
        EXPECT_EQ(first.late_by, c.late_by) << at;
        // The second follows the first, at its own place or right after the first.
        const ClickPending& second = click_book_at(b.book, 1);
        // Clicks never overlap, so the second takes the later of its own place and the first one's
        // end. Moved by -480 with 24 frames written, its place is old_start - 456 but it starts at
        // old_start + 24, and is 480 late too.
        const int64_t second_place = new_place + CLICK_FRAMES;
        const int64_t second_start =
            second_place > first.start + CLICK_FRAMES ? second_place : first.start + CLICK_FRAMES;
        EXPECT_EQ(second.start, second_start) << at;
        EXPECT_EQ(second.late_by, second_start - second_place) << at;
        // The plan's end must follow the moved clicks, since the next pulse is placed from it: a
        // stale end would leave a gap or an overlap.
        EXPECT_EQ(plan.end, second.start + CLICK_FRAMES) << at;
    }
}

// Parts with nothing to tell are left out, so a run with every pulse at place gives an empty line.
// The stop comes first, then the unsteady start, then the pulse counts and the restarts, joined by
// "; ". Singular or plural follows the number affected, not the total.
TEST(ClickBook, TheLineAtExitSaysWhatBecameOfThePulses) {
    struct Case {
        const char* name;
        ClickBook counts;  // only the counts are read
        ClickEnd end;
        const char* line;
    };
    // Sets just the counters the line is made from. Distances are in frames and shown in
    // milliseconds rounded up to a tenth: 600 / 48 is 12.5, and 49 / 48 is shown as 1.1, so a
    // click past the limit is never shown as 1.0 ms.
    const auto counts = [](uint64_t pulses, uint64_t late, int64_t latest_by, uint64_t early,
                           int64_t earliest_by, uint64_t unplaced, uint64_t not_heard,
                           uint64_t underruns, uint64_t at_stop) {
        ClickBook book{};
        book.pulses = pulses;
        book.late = late;
        book.latest_by = latest_by;
        book.early = early;
        book.earliest_by = earliest_by;
        book.unplaced = unplaced;
        book.not_heard = not_heard;
        book.underruns = underruns;
        book.pulses_at_stop = at_stop;
        return book;
    };
    const ClickEnd well{false, "", false};
    // clang-format off
    const Case cases[] = {
        {"all at place", counts(10, 0, 0, 0, 0, 0, 0, 0, 0), well, ""},
        {"one late", counts(10, 1, 600, 0, 0, 0, 0, 0, 0), well,
         "1 of 10 pulse was heard late, by 12.5 ms at most"},
        {"late, rounded up", counts(10, 2, 49, 0, 0, 0, 0, 0, 0), well,
         "2 of 10 pulses were heard late, by 1.1 ms at most"},
        {"early", counts(7, 3, 48000, 2, 50, 0, 0, 0, 0), well,
         "3 of 7 pulses were heard late, by 1000.0 ms at most; "
         "2 of 7 pulses were heard early, by 1.1 ms at most (the device's delay shrank)"},
        {"one early", counts(7, 0, 0, 1, 4800, 0, 0, 0, 0), well,
         "1 of 7 pulse was heard early, by 100.0 ms at most (the device's delay shrank)"},
        {"one unplaced", counts(5, 0, 0, 0, 0, 1, 0, 0, 0), well,
         "1 of 5 pulse came before the device played: when it was heard is not known"},
        {"unplaced", counts(5, 0, 0, 0, 0, 2, 0, 0, 0), well,
         "2 of 5 pulses came before the device played: when they were heard is not known"},
        {"one not heard", counts(5, 0, 0, 0, 0, 0, 1, 0, 0), well, "1 of 5 pulse was not heard"},
        {"not heard", counts(5, 0, 0, 0, 0, 0, 4, 0, 0), well, "4 of 5 pulses were not heard"},
        {"an underrun", counts(5, 0, 0, 0, 0, 0, 0, 1, 0), well,
         "the device started again 1 time (an underrun, or the program was stopped)"},
        {"underruns", counts(5, 0, 0, 0, 0, 0, 3, 3, 0), well,
         "3 of 5 pulses were not heard; "
         "the device started again 3 times (an underrun, or the program was stopped)"},
        {"never steady", counts(0, 0, 0, 0, 0, 0, 0, 0, 0), {false, "", true},
         "the device did not play steadily within 3 s of the start"},
        {"stopped", counts(9, 0, 0, 0, 0, 0, 5, 0, 4), {true, "Broken pipe (it went)", true},
         "the clicks stopped after pulse 4 of 9: Broken pipe (it went); "
         "the device did not play steadily within 3 s of the start; "
         "5 of 9 pulses were not heard"},
        {"stopped before any pulse", counts(0, 0, 0, 0, 0, 0, 0, 0, 0), {true, "No such device", false},
         "the clicks stopped after pulse 0 of 0: No such device"},
    };
    // clang-format on
    for (const Case& c : cases) {
        Book b;
        b.book = c.counts;
        EXPECT_EQ(b.summary(c.end), c.line) << c.name;
    }

    // Cut short, never past its room.
    Book b;
    b.book = counts(10, 1, 600, 0, 0, 0, 0, 0, 0);
    char line[9];
    // Filled with x so that a missing closing zero would show. Nine bytes hold eight characters
    // and the zero, and the length returned is that of the cut text, not of the full line.
    std::memset(line, 'x', sizeof line);
    EXPECT_EQ(click_book_summary(b.book, well, line, sizeof line), 8u);
    EXPECT_STREQ(line, "1 of 10 ");
}

// What the library said goes in brackets after the error's text, and the brackets are dropped when
// it said nothing. A long saying is cut to CLICK_SAID_CAPACITY - 4 characters plus "...", which
// with the closing zero fills CLICK_SAID_CAPACITY bytes.
TEST(ClickBook, AReasonIsTheErrorsTextAndWhatTheLibrarySaidShownAsAWord) {
    const std::string long_said(200, 'a');
    struct Case {
        const char* text;
        std::string said, reason;
    };
    const Case cases[] = {
        {"Broken pipe", "", "Broken pipe"},
        {"No such file or directory", "Unknown PCM nosuch",
         "No such file or directory (Unknown PCM nosuch)"},
        {"Input/output error", long_said,
         "Input/output error (" + std::string(CLICK_SAID_CAPACITY - 4, 'a') + "...)"},
    };
    for (const Case& c : cases) {
        char reason[256];
        EXPECT_EQ(click_reason(c.text, c.said.c_str(), reason, sizeof reason), c.reason.size());
        EXPECT_EQ(reason, c.reason) << c.said;
    }
    // Eight bytes leave room for seven characters, so the text is cut after the blank and still
    // closed.
    char short_room[8];
    EXPECT_EQ(click_reason("Broken pipe", "", short_room, sizeof short_room), 7u);
    EXPECT_STREQ(short_room, "Broken ");
}

}  // namespace

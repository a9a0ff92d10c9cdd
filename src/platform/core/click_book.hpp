// The bookkeeping of the clicks: the clicks placed but not yet heard, and
// what became of every pulse once its click was heard or given up (at its
// place, late, early, before the device played, not heard), judged by the
// device's line; and the line at exit that says so. No I/O: the caller
// says which frames it handed over and which the device has played.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/core/click_placement.hpp"
#include "platform/core/platform_core.hpp"

/// A click placed but not yet handed over whole, or not yet played: its
/// first frame, and what it takes to place it again when the line moves.
struct ClickPending {
    int64_t start;          // its first frame
    int64_t tick_start_ns;  // the start of its pulse's tick
    int64_t nth;            // the tick's nth pulse
    int64_t late_by;        // frames after its place it is heard at; early when negative
    bool unplaced;          // late before the device's frames were known
};

/// The most clicks waiting at once; a pulse beyond them is not heard.
constexpr int CLICK_BOOK_CAPACITY = 1024;

/// All zero to start with (a ClickBook{}).
struct ClickBook {
    // The clicks waiting, oldest first, a ring: pending[first] is the oldest of count.
    ClickPending pending[CLICK_BOOK_CAPACITY];
    int first, count;
    // Every pulse is, once its click is heard or given up, one of these.
    uint64_t pulses;          // counted since the start, heard or not
    uint64_t at_place;        // heard within a millisecond of its place
    uint64_t late;            // heard more than a millisecond after it
    int64_t latest_by;        // frames: the most a click heard late was late by
    uint64_t early;           // heard more than a millisecond before it: the device's delay shrank
    int64_t earliest_by;      // frames: the most a click heard early was early by
    uint64_t unplaced;        // before the device played: when heard, nobody knows
    uint64_t not_heard;       // dropped, given up, or counted while no device played
    uint64_t underruns;       // times the device started again
    uint64_t pulses_at_stop;  // the last pulse heard before the device failed
};

/// The `i`th click waiting, from the oldest (0).
ClickPending& click_book_at(ClickBook& book, int i);

/// A pulse of `tick`, which starts at `tick_start_ns`, counted while the
/// device plays: its click is placed (place_click) with `first_free` the
/// first frame not yet handed over, and waits; a click dropped, or one
/// beyond CLICK_BOOK_CAPACITY, is not heard.
void click_book_pulse(ClickBook& book, ClickPlan& plan, const FrameClock& clock, int32_t tick,
                      int64_t tick_start_ns, int64_t first_free);
/// A pulse counted while no device plays: not heard.
void click_book_pulse_unplayed(ClickBook& book);

/// The samples of the `count` frames from `first` on: silence, and the part
/// of every waiting click that falls into them.
void click_book_render(const ClickBook& book, int64_t first, int64_t count, int16_t* samples);

/// The clicks handed over whole (before `written`) whose last frame the
/// device has `played` by now are heard, oldest first, each counted: at its
/// place, late or early by more than a millisecond, or unplaced.
void click_book_hear(ClickBook& book, int64_t written, int64_t played);
/// The clicks heard by now counted; the rest are not heard.
void click_book_give_up(ClickBook& book, int64_t written, int64_t played);
/// The device ran dry: one more start; what it had not played is lost.
void click_book_underrun(ClickBook& book, int64_t written, int64_t played);
/// The device failed: the pulse of the last click heard so far is noted
/// (the clicks still waiting are those after it); click_book_give_up follows.
void click_book_stop(ClickBook& book);

/// The line moved: each click not yet begun on the device (from `written`
/// on) goes where the line puts it now, or is not heard when its place went
/// by; one handed over already is heard where the line says, late or early
/// by that. The plan's end follows the clicks kept.
void click_book_place_again(ClickBook& book, ClickPlan& plan, const FrameClock& clock,
                            int64_t written);

/// The most of what ALSA's handler says that is shown.
constexpr size_t CLICK_SAID_CAPACITY = 120;

/// A failure's reason: `error_text`, and " (SAID)" when `said` is not
/// empty, SAID shown as printable_word shows it, cut to
/// CLICK_SAID_CAPACITY - 1 bytes. Cut to `capacity` - 1; NUL-terminated;
/// returns the length.
size_t click_reason(const char* error_text, const char* said, char* out, size_t capacity);

/// How the clicks ended, beside the book.
struct ClickEnd {
    bool stopped;        // the device failed and was closed
    const char* reason;  // then, why: click_reason's text
    bool never_steady;   // 3 s went by before tick 0 without a steady device
};

/// What the line at exit says after "--click=DEVICE: ", its parts joined by
/// "; ": the stop, with the pulse after which the clicks stopped; a device
/// never steady; how many pulses of all were heard late or early, and by
/// how much at most, in milliseconds to a tenth rounded up; how many came
/// before the device played, how many were not heard; how many times the
/// device started again. Nothing (0) when all went well. Cut to `capacity`
/// - 1; NUL-terminated; returns the length.
size_t click_book_summary(const ClickBook& book, const ClickEnd& end, char* out, size_t capacity);

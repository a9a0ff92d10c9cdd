// Where the click of each pulse goes among the frames that a sound device
// plays. The device's frames are mapped onto the monotonic clock by a line
// fitted to what the device itself reports as it plays (frame f is heard at
// instant t), measured afresh all along, so that a device clock that runs a
// little fast or slow does not carry the clicks away from the tick grid. A
// pulse of tick k is placed at the frame heard at tick k's start plus the
// run's latency L; the pulses of one tick follow one another back to back.
// Integer arithmetic throughout: the same frames on every processor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/core/platform_core.hpp"

// ---- The sound of a pulse ------------------------------------------------------
constexpr int64_t CLICK_RATE = 48000;  // frames a second: one channel, 16-bit samples
constexpr int64_t CLICK_FRAMES = 24;   // one cycle of a 2 kHz square wave
constexpr int16_t CLICK_LEVEL = 16384;

/// The sample `offset` frames into a click: +16384 for the first 12 frames,
/// -16384 for the next 12, silence (0) before and after.
int16_t click_sample(int64_t offset);

// ---- The device's frames on the monotonic clock ----------------------------------
__extension__ typedef __int128 ClickWide;

// Reports are gathered into one point each quarter of a second; the line is
// fitted (least squares) through the last 32 points, 8 s: long enough to
// average the reports' scatter to some microseconds, short enough that a
// device whose rate wanders (a sound server's does, by some 100 ppm) is
// followed within a fraction of a millisecond.
constexpr int64_t FRAME_CLOCK_POINT_NS = 250000000;
constexpr int FRAME_CLOCK_POINTS = 32;
// Frames inside the fit count in 1/1024 of a frame: a point averages many reports.
constexpr int64_t FRAME_CLOCK_SCALE = 1024;
// A report this far off the line (2 ms) is not taken into it; when every
// report has been off for half a second, the device's timing has changed
// (a latency that stepped) and the fit starts again from the reports. So it
// does sooner when three reports in a row over 40 ms agree with one another
// to a quarter of a millisecond (a delay that stepped once), and after two
// seconds without a report: the device was not playing.
constexpr int64_t FRAME_CLOCK_OUTLIER_FRAMES = 96;
constexpr int64_t FRAME_CLOCK_STEP_NS = 500000000;
constexpr int64_t FRAME_CLOCK_GAP_NS = 2000000000;
constexpr int64_t FRAME_CLOCK_AGREE_FRAMES = 12;
constexpr int FRAME_CLOCK_AGREEING_REPORTS = 3;
constexpr int64_t FRAME_CLOCK_AGREE_NS = 40000000;

struct FramePoint {
    int64_t ns;     // since the origin
    int64_t frame;  // since the origin, in 1/FRAME_CLOCK_SCALE frames
};

struct FrameClock {
    bool has_origin;                  // a report has come since the last reset
    int64_t origin_ns, origin_frame;  // the first report: everything below counts from it
    // The point being gathered.
    int64_t gathering_since_ns;  // -1 while no report waits
    int64_t gathered;
    ClickWide sum_ns, sum_frames;  // from the origin; frames whole
    // The points, a ring: points[newest] is the latest of point_count.
    FramePoint points[FRAME_CLOCK_POINTS];
    int point_count, newest;
    // The line: frame(ns) = fit_frame + (ns - fit_ns) * slope_num / slope_den,
    // from the origin, in 1/FRAME_CLOCK_SCALE frames. The nominal 48000 a
    // second until two points give a slope of their own.
    bool fitted;
    int64_t fit_ns, fit_frame;
    ClickWide slope_num, slope_den;
    int64_t
        off_line_since_ns;  // the first of the reports off the line since the last on it; -1: none
    int64_t last_report_ns;
    // The reports off the line in a row that agree with the first of them.
    int64_t first_off_frames;  // in 1/FRAME_CLOCK_SCALE frames
    int agreeing;
    // The device's rate outlives a new start: the slope of the last fit of
    // two points or more, taken in place of the nominal one.
    bool slope_kept;
    ClickWide kept_num, kept_den;
    int64_t starts;  // new origins since the reset: a caller sees the line change
    int64_t rate;    // the nominal frames a second; 0 stands for CLICK_RATE
};

/// No reports: nothing is known.
void frame_clock_reset(FrameClock& clock);
/// The same for a device whose nominal rate is `rate` frames a second.
void frame_clock_reset_at_rate(FrameClock& clock, int64_t rate);
/// The device started again (after an underrun, a pause): where its frames
/// fall is to be measured afresh, but its rate is the one measured so far.
void frame_clock_restart(FrameClock& clock);
/// The monotonic clock's origin moved `ns` later: every instant held is `ns` earlier now.
void frame_clock_shift(FrameClock& clock, int64_t ns);
/// True once two points lie on the line since its origin: the device has
/// played steadily for half a second, and its rate is its own.
bool frame_clock_steady(const FrameClock& clock);
/// The device reports that it plays frame `frame` at `ns` (nanoseconds since
/// start-up). Reports come in the order of their instants.
void frame_clock_report(FrameClock& clock, int64_t ns, int64_t frame);
/// True once a report has come since the reset.
bool frame_clock_ready(const FrameClock& clock);
/// The frame the device plays at `ns`, to the nearest frame; only when ready.
int64_t frame_clock_frame_at(const FrameClock& clock, int64_t ns);
/// The same in 1/FRAME_CLOCK_SCALE frames, unrounded; only when ready.
ClickWide frame_clock_scaled_frame_at(const FrameClock& clock, int64_t ns);

// ---- Placing the clicks ----------------------------------------------------------
/// The run's latency L from the largest delay seen (frames written but not yet
/// heard, as a time): 50 ms, or the delay plus 5 ms for what the program may
/// be late to its wake-up, in whole milliseconds, when that is more. The
/// device is fed 40 ms ahead: usually 50 ms, a few milliseconds of its own
/// to spare beside those 5.
int64_t click_latency_ns(int64_t largest_delay_ns);

struct ClickPlan {
    int64_t latency_ns;      // L
    int32_t tick;            // the tick of the last pulse placed; -1 for none
    int64_t pulses_of_tick;  // pulses of that tick placed so far
    int64_t end;             // the frame after the last click placed
};

/// Nothing placed yet; L for every pulse from here on.
void click_plan_start(ClickPlan& plan, int64_t latency_ns);
/// Forgets the tick under way, as when the frames placed so far are lost.
void click_plan_forget(ClickPlan& plan);

struct ClickPlace {
    int64_t start;    // the click's first frame
    int64_t late_by;  // frames after its place; 0 at its place
    bool late;        // not where it belongs: that frame was gone already
    bool dropped;     // not played at all: too late, or too far behind the clicks before it
    bool unplaced;    // late with no clock to say where it belonged
};

/// The frames after the first free one that late clicks may take, back to
/// back: a tick's worth, so that a device that takes no sound for a while
/// (or before it has reported anything) gets a burst's clicks, not a backlog.
constexpr int64_t LATE_CLICKS_REACH = 2637;
/// How late a click may still be played: a tick's worth. A click later than
/// that (its place went by while the program or the device was away) is not
/// played, so that what follows is heard at its place.
constexpr int64_t LATEST_CLICK_FRAMES = 2637;

/// The click of a pulse of `tick`, which starts at `tick_start_ns`, the
/// tick's `nth` pulse (from 0), with `first_free` the first frame not yet
/// handed to the device. Its place is the frame heard at the tick's start
/// plus L, and after it the places of the tick's further pulses, one click
/// apart. A place already handed over (or taken by an earlier click) is
/// late: the click goes to the first free frame after the clicks before it,
/// or is dropped when that lies beyond LATE_CLICKS_REACH or more than
/// LATEST_CLICK_FRAMES after its place. Without a clock every click is late
/// and unplaced.
ClickPlace place_click_nth(ClickPlan& plan, const FrameClock& clock, int64_t tick_start_ns,
                           int64_t nth, int64_t first_free);
/// As place_click_nth, counting the pulses of each tick itself.
ClickPlace place_click(ClickPlan& plan, const FrameClock& clock, int32_t tick,
                       int64_t tick_start_ns, int64_t first_free);

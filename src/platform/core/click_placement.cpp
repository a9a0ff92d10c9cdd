/*
 * Turns the device's scattered reports of frame and instant into a straight line, then reads that
 * line to choose the first frame of each click. Reports are checked against the current line,
 * averaged into points and fitted again; a lasting jump or a long gap begins a new line that
 * inherits the measured slope. Placing reads the frame at the tick's start plus the latency and
 * moves the plan's end past the click, so that successive clicks do not overlap. All state lives
 * in the caller's FrameClock and ClickPlan, and click_plan_start has to set the latency before the
 * first click is placed.
 */
#include "platform/core/click_placement.hpp"

static constexpr int64_t NS_PER_SECOND = 1000000000;
static constexpr int64_t NS_PER_MS = 1000000;

int16_t click_sample(int64_t offset) {
    if (offset < 0 || offset >= CLICK_FRAMES) return 0;
    return offset < CLICK_FRAMES / 2 ? CLICK_LEVEL : int16_t(-CLICK_LEVEL);
}

// ---- The fit -----------------------------------------------------------------------

// a / b to the nearest integer, halves up; b > 0.
static ClickWide divide_to_nearest(ClickWide a, ClickWide b) {
    // Division truncates towards zero, so a negative rest is first turned into a floor. For -7 / 2
    // the quotient -3 and rest -1 become -4 and 1, and the half then rounds up to -3.
    ClickWide quotient = a / b, rest = a % b;
    if (rest < 0) {
        rest += b;
        --quotient;
    }
    if (2 * rest >= b) ++quotient;
    return quotient;
}

// The nominal rate, or the device's own as measured before a new start.
static void take_nominal_slope(FrameClock& clock) {
    if (clock.slope_kept) {
        clock.slope_num = clock.kept_num;
        clock.slope_den = clock.kept_den;
        return;
    }
    // Scaled frames per nanosecond, kept as a fraction: at 48000 a second, 49152000 / 1000000000.
    clock.slope_num = (clock.rate > 0 ? clock.rate : CLICK_RATE) * FRAME_CLOCK_SCALE;
    clock.slope_den = NS_PER_SECOND;
}

void frame_clock_reset(FrameClock& clock) { clock = FrameClock{}; }

void frame_clock_reset_at_rate(FrameClock& clock, int64_t rate) {
    clock = FrameClock{};
    clock.rate = rate;
}

static void keep_slope(FrameClock& clock) {
    // Below two points the slope in use is itself nominal or kept, so a slope measured earlier
    // stays as it is.
    if (clock.point_count < 2) return;
    clock.slope_kept = true;
    clock.kept_num = clock.slope_num;
    clock.kept_den = clock.slope_den;
}

void frame_clock_restart(FrameClock& clock) {
    keep_slope(clock);
    // The other fields stay until the next report, when start_from clears them; until then the
    // clock is not ready.
    clock.has_origin = false;
}

void frame_clock_shift(FrameClock& clock, int64_t ns) {
    // Points, sums and fit count from the origin and so move with it. The two instants below use
    // -1 for none, which must not be shifted.
    clock.origin_ns -= ns;
    clock.last_report_ns -= ns;
    if (clock.gathering_since_ns >= 0) clock.gathering_since_ns -= ns;
    if (clock.off_line_since_ns >= 0) clock.off_line_since_ns -= ns;
}

bool frame_clock_steady(const FrameClock& clock) {
    return clock.has_origin && clock.point_count >= 2;
}

// The line through the points by least squares, about their mean. With one
// point, the nominal rate through it.
static void fit_points(FrameClock& clock) {
    const int n = clock.point_count;
    clock.fitted = true;
    if (n == 1) {
        clock.fit_ns = clock.points[clock.newest].ns;
        clock.fit_frame = clock.points[clock.newest].frame;
        take_nominal_slope(clock);
        return;
    }
    ClickWide sum_ns = 0, sum_frames = 0;
    // The ring fills from slot 0, so the first n slots are the ones in use; the sums do not depend
    // on their order.
    for (int i = 0; i < n; ++i) {
        sum_ns += clock.points[i].ns;
        sum_frames += clock.points[i].frame;
    }
    const int64_t mean_ns = int64_t(divide_to_nearest(sum_ns, n));
    const int64_t mean_frame = int64_t(divide_to_nearest(sum_frames, n));
    // The means are rounded, so the sums of x and y are not quite 0: the
    // formulas keep them rather than assume them away.
    ClickWide sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int i = 0; i < n; ++i) {
        // Wide because the squares outgrow 64 bits: points 4 s from the mean give x * x = 1.6e19.
        const ClickWide x = clock.points[i].ns - mean_ns, y = clock.points[i].frame - mean_frame;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const ClickWide den = n * sxx - sx * sx;
    clock.fit_ns = mean_ns;
    if (den <= 0) {  // every point at one instant: no slope to be had
        clock.fit_frame = mean_frame;
        take_nominal_slope(clock);
        return;
    }
    // Points at 0 and 250 ms, 12000 frames apart, give 3.072e15 / 6.25e16 = 0.049152 scaled frames
    // a nanosecond, which is 48000 a second.
    clock.slope_num = n * sxy - sx * sy;
    clock.slope_den = den;
    // The line's value at mean_ns: (sum of y - slope * sum of x) / n.
    clock.fit_frame =
        mean_frame + int64_t(divide_to_nearest(sy * den - clock.slope_num * sx, n * den));
}

// The line's frame at `ns` from the origin, in 1/FRAME_CLOCK_SCALE frames.
// Nine minutes past the fit at most: far enough for any extrapolation that
// means something, and the product stays inside 128 bits.
static ClickWide scaled_frame_at(const FrameClock& clock, int64_t ns_from_origin) {
    constexpr int64_t REACH_NS = int64_t(1) << 39;
    int64_t distance = ns_from_origin - clock.fit_ns;
    if (distance > REACH_NS) distance = REACH_NS;
    if (distance < -REACH_NS) distance = -REACH_NS;
    return clock.fit_frame + divide_to_nearest(distance * clock.slope_num, clock.slope_den);
}

// The mean of the reports gathered, with the nominal slope: the line until
// the first point is whole.
static void fit_gathered(FrameClock& clock) {
    clock.fitted = true;
    clock.fit_ns = int64_t(divide_to_nearest(clock.sum_ns, clock.gathered));
    clock.fit_frame =
        int64_t(divide_to_nearest(clock.sum_frames * FRAME_CLOCK_SCALE, clock.gathered));
    take_nominal_slope(clock);
}

static void close_point(FrameClock& clock) {
    const FramePoint point{
        int64_t(divide_to_nearest(clock.sum_ns, clock.gathered)),
        int64_t(divide_to_nearest(clock.sum_frames * FRAME_CLOCK_SCALE, clock.gathered))};
    // Once the ring is full, the step wraps round and overwrites the oldest point.
    clock.newest = clock.point_count == 0 ? 0 : (clock.newest + 1) % FRAME_CLOCK_POINTS;
    clock.points[clock.newest] = point;
    if (clock.point_count < FRAME_CLOCK_POINTS) ++clock.point_count;
    clock.gathering_since_ns = -1;
    clock.gathered = 0;
    clock.sum_ns = clock.sum_frames = 0;
    fit_points(clock);
}

static void start_from(FrameClock& clock, int64_t ns, int64_t frame) {
    // Has to come before the reset, which wipes the points and the slope it reads.
    keep_slope(clock);
    const bool slope_kept = clock.slope_kept;
    const ClickWide kept_num = clock.kept_num, kept_den = clock.kept_den;
    const int64_t starts = clock.starts, rate = clock.rate;
    frame_clock_reset_at_rate(clock, rate);
    clock.slope_kept = slope_kept;
    clock.kept_num = kept_num;
    clock.kept_den = kept_den;
    clock.starts = starts + 1;
    clock.has_origin = true;
    clock.origin_ns = ns;
    clock.origin_frame = frame;
    // The reset leaves 0, which would pass for an instant; -1 says that nothing is gathered or off
    // the line.
    clock.gathering_since_ns = -1;
    clock.off_line_since_ns = -1;
}

// True when the report lies too far off the line to be taken; after half a
// second of nothing else, the clock starts again from it.
static bool off_the_line(FrameClock& clock, int64_t ns, int64_t frame) {
    const ClickWide predicted = scaled_frame_at(clock, ns - clock.origin_ns);
    const ClickWide off = ClickWide(frame - clock.origin_frame) * FRAME_CLOCK_SCALE - predicted;
    constexpr ClickWide LIMIT = ClickWide(FRAME_CLOCK_OUTLIER_FRAMES) * FRAME_CLOCK_SCALE;
    if (off <= LIMIT && off >= -LIMIT) {
        clock.off_line_since_ns = -1;
        return false;
    }
    constexpr ClickWide AGREE = ClickWide(FRAME_CLOCK_AGREE_FRAMES) * FRAME_CLOCK_SCALE;
    // A report that disagrees with the run begins a new run but leaves off_line_since_ns alone, so
    // reports that scatter off the line still reach the half-second limit.
    if (clock.off_line_since_ns < 0 || off - clock.first_off_frames > AGREE ||
        clock.first_off_frames - off > AGREE) {
        if (clock.off_line_since_ns < 0) clock.off_line_since_ns = ns;
        clock.first_off_frames = int64_t(off);
        clock.agreeing = 1;
        if (ns - clock.off_line_since_ns < FRAME_CLOCK_STEP_NS) return true;
    } else {
        ++clock.agreeing;
        // Reports 200 frames off at 0, 20 and 40 ms satisfy both conditions at the third, and the
        // clock starts again there.
        const bool stepped = clock.agreeing >= FRAME_CLOCK_AGREEING_REPORTS &&
                             ns - clock.off_line_since_ns >= FRAME_CLOCK_AGREE_NS;
        if (!stepped && ns - clock.off_line_since_ns < FRAME_CLOCK_STEP_NS) return true;
    }
    start_from(clock, ns, frame);
    // The report that caused the new start is not lost: false lets the caller gather it as the
    // first of the new line.
    return false;
}

void frame_clock_report(FrameClock& clock, int64_t ns, int64_t frame) {
    if (clock.has_origin && ns - clock.last_report_ns > FRAME_CLOCK_GAP_NS)
        clock.has_origin = false;
    if (!clock.has_origin) start_from(clock, ns, frame);
    clock.last_report_ns = ns;
    // A refused report returns before the sums, so it cannot pull the next point.
    if (clock.fitted && off_the_line(clock, ns, frame)) return;
    if (clock.gathering_since_ns < 0) clock.gathering_since_ns = ns;
    ++clock.gathered;
    clock.sum_ns += ns - clock.origin_ns;
    clock.sum_frames += frame - clock.origin_frame;
    if (ns - clock.gathering_since_ns >= FRAME_CLOCK_POINT_NS) {
        close_point(clock);
    } else if (clock.point_count == 0) {
        // Fitted again at each report, so the clock is ready from the first one instead of after a
        // quarter of a second.
        fit_gathered(clock);
    }
}

// Both are needed: frame_clock_restart clears has_origin but leaves fitted set from the old line.
bool frame_clock_ready(const FrameClock& clock) { return clock.has_origin && clock.fitted; }

ClickWide frame_clock_scaled_frame_at(const FrameClock& clock, int64_t ns) {
    return ClickWide(clock.origin_frame) * FRAME_CLOCK_SCALE + scaled_frame_at(clock, ns - clock.origin_ns);
}

int64_t frame_clock_frame_at(const FrameClock& clock, int64_t ns) {
    const ClickWide scaled = scaled_frame_at(clock, ns - clock.origin_ns);
    return clock.origin_frame + int64_t(divide_to_nearest(scaled, FRAME_CLOCK_SCALE));
}

// ---- Placing -----------------------------------------------------------------------

int64_t click_latency_ns(int64_t largest_delay_ns) {
    constexpr int64_t USUAL_NS = 50 * NS_PER_MS;
    constexpr int64_t WAKE_UP_ALLOWANCE_NS = 5 * NS_PER_MS;
    const int64_t needed = largest_delay_ns + WAKE_UP_ALLOWANCE_NS;
    // Rounded up to a whole millisecond: a delay of 47.3 ms needs 52.3 and gives 53 ms, while 40
    // ms needs 45 and stays at the usual 50.
    const int64_t whole_ms = (needed + NS_PER_MS - 1) / NS_PER_MS * NS_PER_MS;
    return whole_ms > USUAL_NS ? whole_ms : USUAL_NS;
}

void click_plan_start(ClickPlan& plan, int64_t latency_ns) {
    plan = ClickPlan{latency_ns, -1, 0, 0};
}

// The next pulse counts as the first of its tick; the latency and the end of the last click
// remain.
void click_plan_forget(ClickPlan& plan) { plan.tick = -1; }

ClickPlace place_click_nth(ClickPlan& plan, const FrameClock& clock, int64_t tick_start_ns,
                           int64_t nth, int64_t first_free) {
    // A click may begin neither in frames handed over nor inside the click before it.
    const int64_t earliest = first_free > plan.end ? first_free : plan.end;
    // Where a late click goes, if anywhere.
    const auto late_at = [&](int64_t frame, int64_t late_by, bool unplaced) {
        // A dropped click leaves plan.end alone and takes no room. With no clock and nothing
        // placed beyond first_free, clicks start 0, 24, up to 2616 frames after it; the 111th, at
        // 2640, is dropped.
        if (frame - first_free > LATE_CLICKS_REACH || late_by > LATEST_CLICK_FRAMES)
            return ClickPlace{frame, late_by, true, true, unplaced};
        plan.end = frame + CLICK_FRAMES;
        return ClickPlace{frame, late_by, true, false, unplaced};
    };
    if (!frame_clock_ready(clock)) return late_at(earliest, 0, true);
    const int64_t place =
        frame_clock_frame_at(clock, tick_start_ns + plan.latency_ns) + nth * CLICK_FRAMES;
    // With the tick at frame 5000, its third pulse belongs at 5048; if the first free frame is
    // 5060, it starts there, 12 frames late.
    if (place < earliest) return late_at(earliest, earliest - place, false);
    plan.end = place + CLICK_FRAMES;
    return {place, 0, false, false, false};
}

ClickPlace place_click(ClickPlan& plan, const FrameClock& clock, int32_t tick,
                       int64_t tick_start_ns, int64_t first_free) {
    if (!frame_clock_ready(clock)) {
        // Pulses placed without a clock are not counted, so the first one after the clock is ready
        // takes its tick's first place.
        plan.tick = -1;
        return place_click_nth(plan, clock, tick_start_ns, 0, first_free);
    }
    if (tick != plan.tick) {
        plan.tick = tick;
        plan.pulses_of_tick = 0;
    }
    // The count advances even when the click is dropped, so the tick's later pulses keep their own
    // places.
    return place_click_nth(plan, clock, tick_start_ns, plan.pulses_of_tick++, first_free);
}

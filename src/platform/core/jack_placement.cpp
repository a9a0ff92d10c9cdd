/*
 * Turns instants into server frames, lays out each tick as events stamped with those frames, and
 * plays the events period by period. Readings reported to a JackClock let jack_place_tick ask for
 * the frame of any instant; its events reach jack_render through two rings, clicks in one and MIDI
 * bytes in the other. JackPlan remembers how far placing has got and JackRender how far playing
 * has, so neither side needs the other's state. Clock, plan and render state must each be reset or
 * started before use.
 */
#include "platform/core/jack_placement.hpp"

static constexpr int64_t NS_PER_SECOND = 1000000000;
static constexpr int64_t NS_PER_MS = 1000000;

int64_t jack_click_frames(int64_t rate) {
    const int64_t halves = (rate + 2000) / 4000;  // half a cycle, to the nearest frame
    // Below 2000 frames a second the half rounds to 0; two frames still give one high and one low.
    return halves < 1 ? 2 : 2 * halves;
}

float jack_click_sample(int64_t offset, int64_t click_frames) {
    if (offset < 0 || offset >= click_frames) return 0.0f;
    return offset < click_frames / 2 ? 0.5f : -0.5f;
}

int64_t jack_latency_ns(int64_t period_frames, int64_t rate) {
    constexpr int64_t WAKE_UP_ALLOWANCE_NS = 10 * NS_PER_MS;
    const int64_t needed = 2 * period_frames * NS_PER_SECOND / rate + WAKE_UP_ALLOWANCE_NS;
    // Rounds up, so the latency is never shorter than needed: 1024 frames at 48 kHz need 52.67 ms
    // and get 53.
    return (needed + NS_PER_MS - 1) / NS_PER_MS * NS_PER_MS;
}

int64_t jack_frame_on(int64_t previous, uint32_t frame) {
    if (previous < 0) return frame;
    // The unsigned difference read as signed survives the wrap and small steps back: from
    // 4294967290 to a raw 4 is +10, giving 4294967300. It holds while the true step stays under
    // 2^31 frames.
    return previous + int64_t(int32_t(frame - uint32_t(previous)));
}

void jack_clock_reset(JackClock& clock, int64_t rate) {
    clock = JackClock{};
    frame_clock_reset_at_rate(clock.line, rate);
}

void jack_clock_report(JackClock& clock, int64_t ns, int64_t frame) {
    frame_clock_report(clock.line, ns, frame);
    clock.recent_ns[clock.recent_next] = ns;
    clock.recent_frame[clock.recent_next] = frame;
    // Slots fill from 0, so the first recent_count are valid; once full, the oldest reading is
    // overwritten.
    clock.recent_next = (clock.recent_next + 1) % JACK_RECENT_READINGS;
    if (clock.recent_count < JACK_RECENT_READINGS) ++clock.recent_count;
}

bool jack_clock_ready(const JackClock& clock) { return frame_clock_ready(clock.line); }

// a / b to the nearest integer, halves up; b > 0.
static ClickWide nearest(ClickWide a, ClickWide b) {
    ClickWide quotient = a / b, rest = a % b;
    // Division truncates towards zero, so a negative remainder is turned into a floor first: -7 /
    // 2 becomes -4 rest 1, then rounds up to -3.
    if (rest < 0) {
        rest += b;
        --quotient;
    }
    if (2 * rest >= b) ++quotient;
    return quotient;
}

int64_t jack_clock_frame_at(const JackClock& clock, int64_t ns) {
    // How far the recent readings lie off the line, on average, in 1/FRAME_CLOCK_SCALE frames.
    ClickWide off = 0;
    int used = 0;
    for (int i = 0; i < clock.recent_count; ++i) {
        // Readings from before the line's latest origin belong to another line.
        if (clock.recent_ns[i] < clock.line.origin_ns) continue;
        off += ClickWide(clock.recent_frame[i]) * FRAME_CLOCK_SCALE -
               frame_clock_scaled_frame_at(clock.line, clock.recent_ns[i]);
        ++used;
    }
    // Shifts the line by the mean offset of the readings used, or leaves it alone when none
    // qualify. Staying scaled until the last step keeps fractions of a frame in the mean.
    const ClickWide scaled = frame_clock_scaled_frame_at(clock.line, ns) + (used > 0 ? nearest(off, used) : 0);
    return int64_t(nearest(scaled, FRAME_CLOCK_SCALE));
}

void jack_plan_start(JackPlan& plan, int64_t latency_ns, int64_t click_frames) {
    plan = JackPlan{latency_ns, click_frames, false, 0, -1, -1};
}

int jack_place_tick(JackPlan& plan, const JackClock& clock, int64_t tick_start_ns,
                    int64_t next_tick_start_ns, int64_t n, JackEvent* out) {
    // Also guards the divisions by n below, and leaves the plan untouched, so the Start still
    // waits for a real clock.
    if (n <= 0) return 0;
    const int64_t tick_ns = next_tick_start_ns - tick_start_ns;
    const int64_t base = jack_clock_frame_at(clock, tick_start_ns + plan.latency_ns);
    // The clicks and the clocks, each in frame order, merged.
    int count = 0;
    int64_t click = 0, clock_i = 0;
    int64_t click_frame = base > plan.click_end ? base : plan.click_end;
    const auto clock_frame = [&](int64_t i) {
        const int64_t at =
            jack_clock_frame_at(clock, tick_start_ns + plan.latency_ns + i * tick_ns / n);
        return at > plan.midi_last ? at : plan.midi_last;
    };
    // A second burst of the tick: its clocks between the first's last and the tick's end.
    const bool again = tick_start_ns == plan.last_tick_ns && plan.midi_last >= 0;
    // Copied because midi_last moves with each clock placed below, while the spacing must be
    // measured from one fixed frame.
    const int64_t again_from = plan.midi_last;
    const int64_t again_to = jack_clock_frame_at(clock, next_tick_start_ns + plan.latency_ns);
    const auto again_frame = [&](int64_t i) {
        // Dividing by n + 1 keeps clear of both ends: three clocks between 1000 and 1400 go to
        // 1100, 1200 and 1300. With nothing left of the tick they all share again_from.
        return again_to > again_from ? again_from + (i + 1) * (again_to - again_from) / (n + 1) : again_from;
    };
    plan.last_tick_ns = tick_start_ns;
    int64_t next_clock = again ? again_frame(0) : clock_frame(0);
    if (!plan.started) {
        plan.started = true;
        out[count++] = {next_clock, MIDI_START};
        plan.midi_last = next_clock;
    }
    while (click < n || clock_i < n) {
        // On equal frames the click goes first; once one kind runs out, the other is emitted
        // alone.
        if (click < n && (clock_i == n || click_frame <= next_clock)) {
            out[count++] = {click_frame, JACK_CLICK};
            click_frame += plan.click_frames;
            plan.click_end = click_frame;
            ++click;
        } else {
            out[count++] = {next_clock, MIDI_CLOCK};
            plan.midi_last = next_clock;
            // Worked out after midi_last is updated, so clock_frame cannot return a frame before
            // the clock just placed.
            if (++clock_i < n) next_clock = again ? again_frame(clock_i) : clock_frame(clock_i);
        }
    }
    return count;
}

JackEvent jack_place_stop(JackPlan& plan, int64_t earliest) {
    const int64_t at = earliest > plan.midi_last ? earliest : plan.midi_last;
    plan.midi_last = at;
    return {at, MIDI_STOP};
}

void jack_render_start(JackRender& render) { render = JackRender{-1, 0, 0, 0, 0}; }

// The part of the click that begins at `at` that lies in the period.
static void draw_click(float* audio, int64_t start, int64_t end, int64_t at, int64_t click_frames) {
    const int64_t from = at > start ? at : start;
    const int64_t to = at + click_frames < end ? at + click_frames : end;
    // The sample is counted from the click's own start, so a click cut by a period's end resumes
    // in phase: 24 frames begun 14 before the end continue at offset 14.
    for (int64_t f = from; f < to; ++f) audio[f - start] = jack_click_sample(f - at, click_frames);
}

void jack_render(JackRender& render, JackEventRing& clicks, JackEventRing& midi_bytes,
                 int64_t start, uint32_t frames, int64_t click_frames, float* audio,
                 void (*put_midi)(void* buffer, uint32_t offset, uint8_t byte), void* midi) {
    const int64_t end = start + frames;
    for (uint32_t i = 0; i < frames; ++i) audio[i] = 0.0f;
    if (render.click_at >= 0) {
        draw_click(audio, start, end, render.click_at, click_frames);
        // Cleared before new clicks are taken, since the loop below may set it again.
        if (render.click_at + click_frames <= end) render.click_at = -1;
    }
    while (const JackEvent* event = clicks.peek()) {
        if (event->frame >= end) break;
        int64_t at = event->frame > start ? event->frame : start;
        // Late clicks queue behind the previous one instead of overlapping it, and one pushed back
        // this way counts as late too.
        if (at < render.audio_free) at = render.audio_free;
        if (at >= end) break;  // late, and the period is full: the next one plays it
        ++render.clicks;
        if (at > event->frame) ++render.late_clicks;
        draw_click(audio, start, end, at, click_frames);
        render.audio_free = at + click_frames;
        // At most one click can hang over: audio_free is then past the end, so the next click
        // stays in the ring.
        if (at + click_frames > end) render.click_at = at;
        // Dropped only after the last use of event, because the writer may then reuse the slot.
        clicks.drop();
    }
    int64_t midi_offset = 0;  // JACK takes a period's MIDI in the order of their offsets
    while (const JackEvent* event = midi_bytes.peek()) {
        if (event->frame >= end) break;
        int64_t offset = event->frame - start;
        if (offset < 0) {
            offset = 0;
            ++render.late_bytes;
        }
        // A byte may share its predecessor's offset but not precede it; both lie below frames, so
        // the cast loses nothing.
        if (offset < midi_offset) offset = midi_offset;
        midi_offset = offset;
        put_midi(midi, uint32_t(offset), event->byte);
        midi_bytes.drop();
    }
}

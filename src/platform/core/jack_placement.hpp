// Where each pulse goes among the frames of a JACK server, and how the
// server's process callback turns what it is handed into the click and the
// MIDI clock. The server's frames are mapped onto the monotonic clock by the
// frame clock of click_placement.hpp, fed with the server's own readings of
// when each cycle began (frame f at instant t), smoothed over seconds. A
// pulse of tick k is placed at the frame of tick k's start plus the run's
// latency L: the clicks of one tick back to back from there, its n MIDI
// clocks spread over the tick, clock i at the tick's start plus L plus
// i x tick / n, since a receiver reads its tempo from their spacing.
// Integer arithmetic throughout but for the samples themselves.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/core/click_placement.hpp"
#include "platform/core/platform_core.hpp"

// ---- The click and the clock -------------------------------------------------------
/// One square cycle at 2 kHz: rate / 2000 frames, to the nearest even number
/// so that it is half high, half low (24 at 48 kHz, 22 at 44.1 kHz).
int64_t jack_click_frames(int64_t rate);
/// The sample `offset` frames into a click of `click_frames`: +0.5 for the
/// first half, -0.5 for the second, silence (0) before and after.
float jack_click_sample(int64_t offset, int64_t click_frames);

constexpr uint8_t MIDI_CLOCK = 0xF8;
constexpr uint8_t MIDI_START = 0xFA;
constexpr uint8_t MIDI_STOP = 0xFC;

/// L: two periods, since the cycle that holds a pulse's frame may begin up
/// to a period before it and the main loop hears the pulse at the tick's
/// start, plus 10 ms for a wake-up that comes late; in whole milliseconds.
int64_t jack_latency_ns(int64_t period_frames, int64_t rate);

// ---- Handed over without a lock --------------------------------------------------
/// A ring with one writer and one reader, each on a thread of its own: the
/// writer's index is stored after the item (release), read before it
/// (acquire), and the same the other way. Neither side waits, locks or
/// allocates. CAPACITY is a power of two.
template <typename T, uint32_t CAPACITY>
struct SpscRing {
    static_assert((CAPACITY & (CAPACITY - 1)) == 0, "a power of two");
    T items[CAPACITY];
    std::atomic<uint32_t> written{0};  // items written, ever; only the writer stores it
    std::atomic<uint32_t> taken{0};    // items taken, ever; only the reader stores it

    /// The writer: false when the ring is full, and the item is not put.
    bool put(const T& item) {
        const uint32_t w = written.load(std::memory_order_relaxed);
        if (w - taken.load(std::memory_order_acquire) == CAPACITY) return false;
        items[w % CAPACITY] = item;
        written.store(w + 1, std::memory_order_release);
        return true;
    }
    /// The reader: the oldest item, left in place; nullptr when empty.
    const T* peek() const {
        const uint32_t t = taken.load(std::memory_order_relaxed);
        if (written.load(std::memory_order_acquire) == t) return nullptr;
        return &items[t % CAPACITY];
    }
    /// The reader: drops the oldest item (after peek found it).
    void drop() { taken.store(taken.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
    /// The writer: how many items wait.
    uint32_t waiting() const {
        return written.load(std::memory_order_relaxed) - taken.load(std::memory_order_acquire);
    }
};

static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

/// What the main loop hands the callback: a click (byte 0) or a MIDI byte at a frame.
struct JackEvent {
    int64_t frame;  // of the server, counted on from its first cycle seen
    uint8_t byte;   // JACK_CLICK, or a MIDI real-time message
};
constexpr uint8_t JACK_CLICK = 0;

/// The largest tick the main loop places at once: a burst of 56 at 1000.1,
/// and a burst held up while the program was away (the speed raised meanwhile).
constexpr int64_t JACK_TICK_PULSES = 256;
/// Events in the ring: the clicks and clocks of every tick within L (up to
/// 8192-frame periods at 48 kHz, seven ticks) and a tick more, with room to
/// spare; 16 bytes each.
constexpr uint32_t JACK_RING_EVENTS = 4096;
using JackEventRing = SpscRing<JackEvent, JACK_RING_EVENTS>;

/// A reading the callback hands the main loop, every 50 ms: frame `frame`
/// began at `usecs` on the server's clock (jack_get_cycle_times).
struct JackReading {
    int64_t frame;
    uint64_t usecs;
};
/// 51 s of readings: more than the main loop sleeps at 0.1 (9.9 s).
using JackReadingRing = SpscRing<JackReading, 1024>;
constexpr uint64_t JACK_READING_EVERY_US = 50000;

/// The server's 32-bit frame count taken on past its wrap (a day at 48 kHz):
/// `previous` is the last frame so taken, or -1 for none.
int64_t jack_frame_on(int64_t previous, uint32_t frame);

// ---- The server's frames on the clock --------------------------------------------
/// The readings of JACK's own clock are smooth (it filters them itself), but
/// a server's frames may step against the system's time: the dummy backend
/// sleeps a period after each cycle, so a late wake-up delays every frame
/// after it. The line's slope comes from the frame clock's 8 s; where it lies
/// comes from the last JACK_RECENT_READINGS readings (0.4 s), so that a step
/// is followed within half a second, to a fraction of a frame.
constexpr int JACK_RECENT_READINGS = 8;

struct JackClock {
    FrameClock line;
    int64_t recent_ns[JACK_RECENT_READINGS];
    int64_t recent_frame[JACK_RECENT_READINGS];
    int recent_count, recent_next;
};

/// Nothing read yet, of a server of `rate` frames a second.
void jack_clock_reset(JackClock& clock, int64_t rate);
/// A reading: frame `frame` began at `ns` (the server's clock, in nanoseconds).
void jack_clock_report(JackClock& clock, int64_t ns, int64_t frame);
/// True once a reading has come.
bool jack_clock_ready(const JackClock& clock);
/// The frame heard at `ns`, to the nearest; only when ready.
int64_t jack_clock_frame_at(const JackClock& clock, int64_t ns);

// ---- Placing, on the main loop's side --------------------------------------------
struct JackPlan {
    int64_t latency_ns;    // L
    int64_t click_frames;  // one click
    bool started;          // the Start went out, before the first clock
    int64_t click_end;     // the frame after the last click placed
    int64_t midi_last;     // the frame of the last MIDI byte placed; -1 for none
    int64_t last_tick_ns;  // the start of the tick placed last; -1 for none
};

/// Nothing placed yet; L and the click's length for the whole run.
void jack_plan_start(JackPlan& plan, int64_t latency_ns, int64_t click_frames);

/// The events of the `n` pulses of one tick, which begins at `tick_start_ns`
/// and ends at `next_tick_start_ns` (instants of the clock's own reports),
/// into `out` in the order of their frames, the Start ahead of the run's
/// first clock: the clicks back to back from the frame of the tick's start
/// plus L, clock i at the frame of the tick's start plus L plus
/// i x (the tick's length) / n. No event goes before one placed already:
/// a click follows the click before it, a MIDI byte the byte before it.
/// A second burst in a tick already placed (the speed lowered within the
/// burst range opens a window at once) follows the first: its clicks back to
/// back after the first's, its clocks spread over what is left of the tick.
/// `out` has room for 2 x JACK_TICK_PULSES + 1 events, n is at most
/// JACK_TICK_PULSES and the clock is ready; how many events.
int jack_place_tick(JackPlan& plan, const JackClock& clock, int64_t tick_start_ns,
                    int64_t next_tick_start_ns, int64_t n, JackEvent* out);

/// The Stop, after every MIDI byte placed and no earlier than `earliest`.
JackEvent jack_place_stop(JackPlan& plan, int64_t earliest);

// ---- Rendering, inside the process callback ----------------------------------------
/// What the callback carries from one period to the next.
struct JackRender {
    int64_t click_at;      // the first frame of the click still sounding; -1 for none
    int64_t audio_free;    // the frame after the last click begun
    uint64_t clicks;       // begun, ever: each is a pulse played
    uint64_t late_clicks;  // played after their frame: its cycle had gone by
    uint64_t late_bytes;   // MIDI bytes the same
};

void jack_render_start(JackRender& render);

/// Renders the period of `frames` frames that begins at frame `start`: the
/// clicks of `clicks` that fall into it into `audio` (silence elsewhere,
/// a click begun in the period before finished), each MIDI byte of `midi_bytes`
/// through `put_midi` at its offset, in order. Each ring holds its events in
/// the order of their frames (a second burst of a tick puts clicks before
/// clocks already handed over: the two kinds go apart). An event whose frame
/// went by is played at once (a click after the one before it) and counted
/// late. Takes every event that begins before the period's end; never waits.
void jack_render(JackRender& render, JackEventRing& clicks, JackEventRing& midi_bytes,
                 int64_t start, uint32_t frames,
                 int64_t click_frames, float* audio,
                 void (*put_midi)(void* buffer, uint32_t offset, uint8_t byte), void* midi);

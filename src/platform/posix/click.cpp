// The sound of --click[=DEVICE]: every pulse that is counted is also heard,
// one cycle of a 2 kHz square wave at 48 kHz, through ALSA, starting at the
// frame that the device plays at its tick's start plus the run's latency L.
// Which frame that is comes from the device's own reports of what it plays
// when (click_placement.hpp). libasound is loaded only when the option is
// given, so the program needs no sound library to start.
//
// The device is opened without waiting, once every other check has passed
// but the terminal's raw mode, and fed from the program's one wait: its
// descriptors are polled beside the terminal's and the stream's, and each
// time it asks for more its buffer is filled, silence but for the clicks
// that fall into it, never further than L ahead of the frame it plays now:
// a device that takes whatever it is given (null, file:) gets the sound in
// real time. Before tick 0 the program waits, 3 s at most, until the device
// has played steadily for half a second, so that the first click is placed
// as well as any other (a sink that sleeps when idle wakes slowly). A pause
// longer than the buffer (the program stopped, the machine asleep) and an
// underrun start the device again from a full buffer; a device that fails
// (the sound server ends, the card is pulled) is closed and ends the clicks,
// not the program. The line at exit says how many pulses were heard late,
// and by how much, and how many were not heard. Whatever the sound library
// and its plug-ins print on standard error, which is the terminal, waits
// until then and follows that line.
// Without the option every routine here returns at once.
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "platform/core/click_placement.hpp"
#include "platform/core/option_words.hpp"
#include "platform/core/ticks.hpp"
#include "platform/posix/click.hpp"

#include "platform/posix/library_lines.hpp"
#include "platform/posix/signals.hpp"
#include "platform/posix/standard_fds.hpp"

// ---- libasound, loaded at run time -----------------------------------------------

static constexpr const char* ALSA_LIBRARY = "libasound.so.2";

// The functions used, each named once: the list makes the pointers, under
// their own names and with their header's types, and loads them. None of
// them is linked.
#define ALSA_FUNCTIONS(F) \
    F(snd_strerror) \
    F(snd_lib_error_set_handler) \
    F(snd_pcm_open) \
    F(snd_pcm_hw_params_malloc) \
    F(snd_pcm_hw_params_free) \
    F(snd_pcm_hw_params_any) \
    F(snd_pcm_hw_params_set_access) \
    F(snd_pcm_hw_params_set_format) \
    F(snd_pcm_hw_params_set_channels) \
    F(snd_pcm_hw_params_set_rate) \
    F(snd_pcm_hw_params_set_buffer_time_near) \
    F(snd_pcm_hw_params_set_period_time_near) \
    F(snd_pcm_hw_params) \
    F(snd_pcm_hw_params_get_buffer_size) \
    F(snd_pcm_hw_params_get_period_size) \
    F(snd_pcm_sw_params_malloc) \
    F(snd_pcm_sw_params_free) \
    F(snd_pcm_sw_params_current) \
    F(snd_pcm_sw_params_set_start_threshold) \
    F(snd_pcm_sw_params_set_avail_min) \
    F(snd_pcm_sw_params_set_tstamp_mode) \
    F(snd_pcm_sw_params_set_tstamp_type) \
    F(snd_pcm_sw_params) \
    F(snd_pcm_status_malloc) \
    F(snd_pcm_status) \
    F(snd_pcm_status_get_state) \
    F(snd_pcm_status_get_delay) \
    F(snd_pcm_status_get_htstamp) \
    F(snd_pcm_poll_descriptors_count) \
    F(snd_pcm_poll_descriptors) \
    F(snd_pcm_poll_descriptors_revents) \
    F(snd_pcm_avail_update) \
    F(snd_pcm_writei) \
    F(snd_pcm_state) \
    F(snd_pcm_prepare) \
    F(snd_pcm_start) \
    F(snd_pcm_close)

static struct {
#define POINTER(name) decltype(&::name) name;
    ALSA_FUNCTIONS(POINTER)
#undef POINTER
} alsa;

// dlerror()'s text when the library or one of its functions is missing; nullptr once loaded.
static const char* load_alsa() {
    void* library = dlopen(ALSA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return dlerror();
    const char* missing = nullptr;
    const auto take = [&](auto& function, const char* name) {
        function =
            reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
        if (function == nullptr && missing == nullptr) missing = dlerror();
    };
#define TAKE(name) take(alsa.name, #name);
    ALSA_FUNCTIONS(TAKE)
#undef TAKE
    return missing;
}

// What ALSA said last through its error handler ("Unknown PCM nosuch"), in
// place of its own lines on standard error, which is the terminal.
static char alsa_said[120];

extern "C" void note_what_alsa_says(const char*, int, const char*, int, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(alsa_said, sizeof alsa_said, format, arguments);
    va_end(arguments);
    size_t length = strlen(alsa_said);
    while (length > 0 && (alsa_said[length - 1] == '\n' || alsa_said[length - 1] == ' '))
        alsa_said[--length] = '\0';
}

// ---- State -------------------------------------------------------------------------

enum class Sound {
    NONE,     // no --click
    PLAYING,  // the device is open and fed
    STOPPED,  // it failed and is closed: pulses are counted, nothing is played
};

static Sound sound = Sound::NONE;
static bool chosen = false;
static std::string_view device;  // in argv or the default, NUL after it
static snd_pcm_t* pcm = nullptr;
static snd_pcm_status_t* status = nullptr;
static int64_t buffer_frames = 0;
static int64_t period_frames = 0;

static int64_t frames_written = 0;  // handed to the device since it was opened
static FrameClock device_clock;
static ClickPlan plan;
static bool latency_settled = false;  // before tick 0, for the whole run
static int64_t largest_delay_ns = 0;  // since the line's latest origin
static int64_t clock_starts_seen = 0;
// A device that takes whatever it is given and reports no delay (ALSA's null
// device, file:): the frames it plays are those of the tick grid, the
// nominal rate from the moment it was found out.
static bool instant = false;
static int64_t instant_origin_ns = 0, instant_origin_frame = 0;
static int64_t last_report_written = 0;

// The clicks placed but not yet handed over whole, oldest first: the first
// frame, and what it takes to place it again when the line moves.
struct Pending {
    int64_t start;
    int64_t tick_start_ns;
    int64_t nth;      // the tick's nth pulse
    int64_t late_by;  // frames after its place it is heard at; early when negative
    bool unplaced;    // late before the device's frames were known
};
static constexpr int PENDING_CAPACITY = 1024;
static Pending pending[PENDING_CAPACITY];
static int pending_first = 0, pending_count = 0;

static Pending& pending_at(int i) { return pending[(pending_first + i) % PENDING_CAPACITY]; }

// Every pulse is, once its click is handed over or given up, one of these.
static uint64_t pulses = 0;
static uint64_t at_place = 0;
static uint64_t late = 0;
static int64_t latest_by = 0;  // frames: the most a click heard late was late by
static uint64_t early = 0;     // handed over before the device's delay shrank
static int64_t earliest_by = 0;
static uint64_t unplaced = 0;  // before the device played: when heard, nobody knows
static uint64_t not_heard = 0;
static uint64_t underruns = 0;
static bool never_steady = false;  // 3 s went by before tick 0 without a steady device
static uint64_t pulses_at_stop = 0;
static int stop_error = 0;
static char stop_said[sizeof alsa_said];
static bool finished = false;
static int64_t last_click_end = -1;  // the frame after the last click placed

// A device whose descriptors say "ready" but that takes nothing would keep
// the wait from sleeping: after a few such wake-ups its descriptors rest.
static int wake_ups_for_nothing = 0;
static int64_t resting_until = NO_DEADLINE;
static bool feed_due = false;   // a rest ended: feed the device whatever its descriptors say
static int silent_reports = 0;  // reports in a row of nothing left to play while running
static bool recovering = false;
static int64_t last_look_ns = -1;  // the last time the device was looked after

static constexpr int64_t NS_PER_MS = 1000000;
static constexpr int64_t BUFFER_US = 40000;  // asked for; the device may give otherwise
static constexpr int64_t PERIOD_US = 20000;
static constexpr int64_t REST_NS = 10000000;
static constexpr int64_t RETRY_NS = 100000000;
static constexpr int64_t START_WAIT_NS = 3000000000;  // for a steady device before tick 0
// Away longer than this (stopped, or a machine that slept), what the line
// says may no longer hold: it is measured afresh from the next report (and
// the device, if it ran dry, starts again).
static constexpr int64_t AWAY_NS = 250000000;
static constexpr int64_t WAKE_UP_ALLOWANCE_NS = 5 * NS_PER_MS;  // as in click_latency_ns

// ---- Messages ------------------------------------------------------------------

// ALSA's reason: its text for the error, and what its handler heard, if anything.
static void add_reason(int error, const char* said) {
    message_add(alsa.snd_strerror != nullptr ? alsa.snd_strerror(error) : std::strerror(-error));
    if (said[0] == '\0') return;
    char shown[sizeof alsa_said];
    printable_word(said, shown, sizeof shown);
    message_add(" (");
    message_add(shown);
    message_add(")");
}

[[noreturn]] static void refuse(const char* what, int error, bool which_devices) {
    library_lines_give_back();
    message_start_option("click", device);
    message_add(what);
    if (error != 0) {
        message_add(": ");
        add_reason(error, alsa_said);
    }
    if (which_devices) {
        if (error == -ECONNREFUSED) message_add("; is the sound server running?");
        message_add("; 'aplay -L' lists the devices, --click=DEVICE picks one");
    }
    say(message());
    library_lines_pass_on("click", device);
    _exit(2);
}

// ---- Checking, before the program runs ----------------------------------------

void click_choose(std::string_view named) {
    if (chosen) refuse_second_option("click", named, device);
    chosen = true;
    device = named;
}

// Each step of the set-up, refused with what it was for.
static void require(int result, const char* what) {
    if (result < 0) refuse(what, result, false);
}

static void set_up_device() {
    alsa_said[0] = '\0';
    const int opened =
        alsa.snd_pcm_open(&pcm, device.data(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (opened < 0) refuse("cannot open it", opened, true);
    snd_pcm_hw_params_t* hardware = nullptr;
    require(alsa.snd_pcm_hw_params_malloc(&hardware), "cannot set it up");
    require(alsa.snd_pcm_hw_params_any(pcm, hardware), "cannot set it up");
    const char* format = "it does not take 48000 Hz, one channel, 16-bit samples";
    require(alsa.snd_pcm_hw_params_set_access(pcm, hardware, SND_PCM_ACCESS_RW_INTERLEAVED),
            format);
    require(alsa.snd_pcm_hw_params_set_format(pcm, hardware, SND_PCM_FORMAT_S16), format);
    require(alsa.snd_pcm_hw_params_set_channels(pcm, hardware, 1), format);
    require(alsa.snd_pcm_hw_params_set_rate(pcm, hardware, unsigned(CLICK_RATE), 0), format);
    unsigned buffer_us = unsigned(BUFFER_US), period_us = unsigned(PERIOD_US);
    require(alsa.snd_pcm_hw_params_set_buffer_time_near(pcm, hardware, &buffer_us, nullptr),
            "cannot set it up");
    require(alsa.snd_pcm_hw_params_set_period_time_near(pcm, hardware, &period_us, nullptr),
            "cannot set it up");
    require(alsa.snd_pcm_hw_params(pcm, hardware), "cannot set it up");
    snd_pcm_uframes_t buffer = 0, period = 0;
    require(alsa.snd_pcm_hw_params_get_buffer_size(hardware, &buffer), "cannot set it up");
    require(alsa.snd_pcm_hw_params_get_period_size(hardware, &period, nullptr), "cannot set it up");
    alsa.snd_pcm_hw_params_free(hardware);
    buffer_frames = int64_t(buffer);
    period_frames = int64_t(period);

    // It starts once its buffer is full, wakes the wait when a period has
    // room, and stamps what it reports with the monotonic clock.
    snd_pcm_sw_params_t* software = nullptr;
    require(alsa.snd_pcm_sw_params_malloc(&software), "cannot set it up");
    require(alsa.snd_pcm_sw_params_current(pcm, software), "cannot set it up");
    require(alsa.snd_pcm_sw_params_set_start_threshold(pcm, software, buffer), "cannot set it up");
    require(alsa.snd_pcm_sw_params_set_avail_min(pcm, software, period), "cannot set it up");
    require(alsa.snd_pcm_sw_params_set_tstamp_mode(pcm, software, SND_PCM_TSTAMP_ENABLE),
            "cannot set it up");
    // Without it the stamps are checked against the clock and replaced (see report_timing).
    alsa.snd_pcm_sw_params_set_tstamp_type(pcm, software, SND_PCM_TSTAMP_TYPE_MONOTONIC);
    require(alsa.snd_pcm_sw_params(pcm, software), "cannot set it up");
    alsa.snd_pcm_sw_params_free(software);
    require(alsa.snd_pcm_status_malloc(&status), "cannot set it up");
    const int descriptors = alsa.snd_pcm_poll_descriptors_count(pcm);
    if (descriptors <= 0 || descriptors > CLICK_POLL_ENTRIES)
        refuse("it cannot be waited for", 0, false);
}

void click_check() {
    if (!chosen) return;
    if (device.empty()) refuse("no device given", 0, false);
    library_lines_hold();
    const char* missing = load_alsa();
    if (missing != nullptr) {
        library_lines_give_back();
        message_start_option("click", device);
        message_add("cannot load ");
        message_add(ALSA_LIBRARY);
        message_add(" (");
        message_add(missing);
        message_add("); it comes with the package libasound2");
        say(message());
        library_lines_pass_on("click", device);
        _exit(2);
    }
    alsa.snd_lib_error_set_handler(note_what_alsa_says);
    // A plug-in may start threads of its own (a sound server's client does):
    // they start with every signal blocked, so that each signal still
    // reaches the program's own thread and its wait.
    sigset_t every, before;
    sigfillset(&every);
    pthread_sigmask(SIG_BLOCK, &every, &before);
    set_up_device();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    library_lines_give_back();
    frame_clock_reset(device_clock);
    sound = Sound::PLAYING;
}

// ---- Feeding the device ----------------------------------------------------------

static void count_heard(int64_t now);

// The clicks the device has not played by now are not heard.
static void give_up_pending() {
    count_heard(clock_ns());
    not_heard += uint64_t(pending_count);
    pending_count = 0;
}

static void stop(int error) {
    sound = Sound::STOPPED;
    stop_error = error;
    std::memcpy(stop_said, alsa_said, sizeof stop_said);
    resting_until = NO_DEADLINE;
    count_heard(clock_ns());
    pulses_at_stop = pulses - uint64_t(pending_count);  // the last one heard
    give_up_pending();
    // Its library's threads end with it.
    sigset_t every, before;
    sigfillset(&every);
    pthread_sigmask(SIG_BLOCK, &every, &before);
    alsa.snd_pcm_close(pcm);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pcm = nullptr;
}

static void rest_until(int64_t ns) { resting_until = ns; }
static void rest(int64_t ns) { rest_until(clock_ns() + ns); }

// Silence, and the part of every pending click that falls into the frames
// from frames_written on.
static void render(int16_t* samples, int64_t count) {
    std::memset(samples, 0, size_t(count) * sizeof samples[0]);
    const int64_t first = frames_written, end = frames_written + count;
    for (int i = 0; i < pending_count; ++i) {
        const int64_t start = pending_at(i).start;
        if (start >= end) break;
        const int64_t from = start > first ? start : first;
        const int64_t to = start + CLICK_FRAMES < end ? start + CLICK_FRAMES : end;
        for (int64_t frame = from; frame < to; ++frame)
            samples[frame - first] = click_sample(frame - start);
    }
}

// A click handed over whole, whose last frame the device has played by the
// line, is heard: at its place, or late by what it says.
static int64_t frame_now(int64_t now);
static void count_heard(int64_t now) {
    const int64_t played = frame_now(now);
    while (pending_count > 0 && pending_at(0).start + CLICK_FRAMES <= frames_written &&
           pending_at(0).start + CLICK_FRAMES <= played) {
        const Pending& click = pending_at(0);
        if (click.unplaced) {
            ++unplaced;
        } else if (click.late_by * 1000 > CLICK_RATE) {  // more than a millisecond
            ++late;
            if (click.late_by > latest_by) latest_by = click.late_by;
        } else if (-click.late_by * 1000 > CLICK_RATE) {
            ++early;
            if (-click.late_by > earliest_by) earliest_by = -click.late_by;
        } else {
            ++at_place;
        }
        pending_first = (pending_first + 1) % PENDING_CAPACITY;
        --pending_count;
    }
}

// The frame the device plays now, by the line; every frame handed over when unknown.
static int64_t frame_now(int64_t now) {
    return frame_clock_ready(device_clock) ? frame_clock_frame_at(device_clock, now)
                                           : frames_written;
}

// How far ahead of the frame played now the program hands frames over: a
// buffer's worth, or the device's largest delay when that is more.
static int64_t ahead_frames() {
    int64_t ahead_ns = latency_settled ? plan.latency_ns - WAKE_UP_ALLOWANCE_NS : 0;
    if (largest_delay_ns > ahead_ns) ahead_ns = largest_delay_ns;
    const int64_t frames = ahead_ns * CLICK_RATE / 1000000000;
    return frames > buffer_frames ? frames : buffer_frames;
}

static void trouble(int error);

// Fills the device's buffer as far as it has room, and no further than
// ahead_frames past the frame it plays now; one buffer's worth at most.
// When the pace and not the device held it back, the device rests until a
// period's worth may go.
static void feed() {
    static int16_t samples[2048];
    constexpr int64_t CHUNK = sizeof samples / sizeof samples[0];
    int64_t left = buffer_frames;
    const bool paced = frame_clock_ready(device_clock);
    const int64_t now = clock_ns();
    const int64_t limit = frame_now(now) + ahead_frames();
    while (sound == Sound::PLAYING && left > 0) {
        const snd_pcm_sframes_t room = alsa.snd_pcm_avail_update(pcm);
        if (room < 0) return trouble(int(room));
        int64_t count = room < CHUNK ? room : CHUNK;
        if (count > left) count = left;
        if (paced && frames_written + count > limit) {
            count = limit - frames_written;
            if (count <= 0) {
                if (room >= period_frames) {
                    const int64_t wanted = frames_written + period_frames - limit;
                    rest_until(now + wanted * 1000000000 / CLICK_RATE);
                }
                return;
            }
        }
        if (count == 0) return;
        render(samples, count);
        const snd_pcm_sframes_t written =
            alsa.snd_pcm_writei(pcm, samples, snd_pcm_uframes_t(count));
        if (written == -EAGAIN) return;  // no room yet
        if (written < 0) return trouble(int(written));
        frames_written += written;
        left -= written;
        if (written < count) return;
    }
}

// From a prepared device: its buffer filled, and started if that did not start it.
static void fill_and_start() {
    feed();
    if (sound != Sound::PLAYING || alsa.snd_pcm_state(pcm) != SND_PCM_STATE_PREPARED) return;
    const int error = alsa.snd_pcm_start(pcm);
    if (error < 0) trouble(error);
}

static void report_timing();

// The device ran dry (or was suspended, or the program was away): what was
// placed and not yet handed over is lost, the frames it plays have to be
// measured afresh (its rate stays), and it starts again from a full buffer.
static void recover() {
    if (recovering) {
        rest(RETRY_NS);  // it ran dry again at once: the next try a little later
        return;
    }
    recovering = true;
    ++underruns;
    give_up_pending();
    frame_clock_restart(device_clock);
    click_plan_forget(plan);
    silent_reports = 0;
    instant = false;
    const int error = alsa.snd_pcm_prepare(pcm);
    if (error < 0) {
        stop(error);
    } else {
        const int64_t before = frames_written;
        fill_and_start();
        if (sound == Sound::PLAYING) report_timing();
        // A device that takes nothing after its restart runs dry again at
        // once, and says so at once: it is tried again a little later.
        if (sound == Sound::PLAYING && frames_written == before) rest(REST_NS);
    }
    recovering = false;
}

static void trouble(int error) {
    if (error == -EPIPE || error == -ESTRPIPE) {
        recover();
    } else {
        stop(error);
    }
}

// The line moved (a delay that stepped, a device that paused, a new start):
// the clicks not yet begun on the device go where the new line puts them,
// or are given up when their places went by.
static void place_pending_again() {
    if (!latency_settled) return;
    int kept = 0;
    plan.end = 0;
    for (int i = 0; i < pending_count; ++i) {
        Pending click = pending_at(i);
        if (click.start >= frames_written) {
            const ClickPlace placed = place_click_nth(plan, device_clock, click.tick_start_ns,
                                                      click.nth, frames_written);
            if (placed.dropped) {
                ++not_heard;
                continue;
            }
            click.start = placed.start;
            click.late_by = placed.late_by;
            click.unplaced = placed.unplaced;
        } else {
            // Handed over already: heard where the new line says, not at its place.
            plan.end = click.start + CLICK_FRAMES;
            if (!click.unplaced && frame_clock_ready(device_clock))
                click.late_by = click.start - (frame_clock_frame_at(device_clock,
                                                                    click.tick_start_ns +
                                                                        plan.latency_ns) +
                                               click.nth * CLICK_FRAMES);
        }
        pending[(pending_first + kept) % PENDING_CAPACITY] = click;
        ++kept;
    }
    pending_count = kept;
}

// What the device says it plays now: the frame heard at the report's stamp.
static void report_timing() {
    const int error = alsa.snd_pcm_status(pcm, status);
    if (error < 0) return trouble(error);
    if (alsa.snd_pcm_status_get_state(status) != SND_PCM_STATE_RUNNING) return;
    const snd_pcm_sframes_t delay = alsa.snd_pcm_status_get_delay(status);
    const int64_t now = clock_ns();
    const bool wrote = frames_written > last_report_written;
    last_report_written = frames_written;
    // Nothing waiting right after frames were handed over: the device takes
    // whatever it is given. Its frames are the tick grid's from here on.
    if (delay <= 0 && wrote && !instant) {
        instant = true;
        instant_origin_ns = now;
        instant_origin_frame = frames_written;
        frame_clock_restart(device_clock);
        silent_reports = 0;
    }
    if (instant) {
        if (delay > 0) {  // it plays for real after all
            instant = false;
            frame_clock_restart(device_clock);
        } else {
            frame_clock_report(device_clock, now,
                               instant_origin_frame +
                                   (now - instant_origin_ns) * CLICK_RATE / 1000000000);
        }
    }
    if (!instant) {
        // Running with nothing left to play is an underrun, whether or not the
        // device calls it one (a sound server's plug-in may not).
        if (delay <= 0) {
            if (++silent_reports >= 2) recover();
            return;
        }
        silent_reports = 0;
        snd_htimestamp_t stamp{};
        alsa.snd_pcm_status_get_htstamp(status, &stamp);
        int64_t at = clock_ns_at(stamp);
        // A stamp of another clock, or none, would tear the line apart: the
        // reading just taken stands in for it.
        if (at > now || now - at > 1000000000) at = now;
        frame_clock_report(device_clock, at, frames_written - int64_t(delay));
    }
    if (device_clock.starts != clock_starts_seen) {
        clock_starts_seen = device_clock.starts;
        largest_delay_ns = 0;
        place_pending_again();
    }
    const int64_t delay_ns = int64_t(delay) * 1000000000 / CLICK_RATE;
    if (delay_ns > largest_delay_ns) largest_delay_ns = delay_ns;
}

// True while the device's descriptors rest; a rest that is over ends here,
// and the device is fed after the next wait whatever it says.
static bool resting() {
    if (resting_until == NO_DEADLINE) return false;
    if (clock_ns() < resting_until) return true;
    resting_until = NO_DEADLINE;
    feed_due = true;
    return false;
}

// The device's descriptors, none without a device or while it rests.
static int wait_entries(pollfd* entries, int room) {
    if (sound != Sound::PLAYING || resting()) return 0;
    const int most = room < CLICK_POLL_ENTRIES ? room : CLICK_POLL_ENTRIES;
    const int count = alsa.snd_pcm_poll_descriptors(pcm, entries, unsigned(most));
    return count > 0 ? count : 0;
}

// The end of a rest.
static int64_t wait_deadline() {
    return sound == Sound::PLAYING && resting() ? resting_until : NO_DEADLINE;
}

// Fills the device's buffer if it asks, and notes what it plays when. An
// underrun is recovered; a failure ends the clicks.
static void after_wait(pollfd* entries, int count) {
    if (sound != Sound::PLAYING) return;
    const int64_t now = clock_ns();
    const bool away = last_look_ns >= 0 && now - last_look_ns > AWAY_NS;
    last_look_ns = now;
    if (away) {
        resting_until = NO_DEADLINE;
        feed_due = true;
        frame_clock_restart(device_clock);
    }
    if (resting()) return;
    if (feed_due) {
        feed_due = false;
    } else {
        bool woken = false;
        for (int i = 0; i < count; ++i) woken = woken || entries[i].revents != 0;
        if (!woken) return;
        unsigned short revents = 0;
        const int error =
            alsa.snd_pcm_poll_descriptors_revents(pcm, entries, unsigned(count), &revents);
        if (error < 0) return trouble(error);
        if ((revents & (POLLOUT | POLLERR)) == 0) return;
        // An underrun, a suspend or a failure, said by the descriptors alone.
        if ((revents & POLLERR) != 0) {
            const snd_pcm_state_t state = alsa.snd_pcm_state(pcm);
            if (state == SND_PCM_STATE_XRUN || state == SND_PCM_STATE_SUSPENDED)
                return recover();
            if (state == SND_PCM_STATE_DISCONNECTED) return stop(-ENODEV);
        }
    }
    const int64_t before = frames_written;
    feed();
    if (sound == Sound::PLAYING) report_timing();
    if (sound != Sound::PLAYING) return;
    count_heard(clock_ns());
    if (resting_until != NO_DEADLINE) return;
    if (frames_written != before) {
        wake_ups_for_nothing = 0;
    } else if (++wake_ups_for_nothing >= 3) {
        wake_ups_for_nothing = 0;
        rest(REST_NS);
    }
}

const WaitSource click_wait_source{wait_entries, wait_deadline, after_wait};

// ---- The start -----------------------------------------------------------------

static void settle_latency() {
    latency_settled = true;
    const int64_t buffer_ns = buffer_frames * 1000000000 / CLICK_RATE;
    click_plan_start(plan,
                     click_latency_ns(largest_delay_ns > buffer_ns ? largest_delay_ns : buffer_ns));
}

// Until the device has played steadily for half a second (or takes whatever
// it is given), 3 s at most, or a signal comes: fed and heard as in the
// program's wait, the terminal's keys left where they are.
static void wait_for_a_steady_device() {
    const int64_t until = clock_ns() + START_WAIT_NS;
    while (sound == Sound::PLAYING && !instant && !frame_clock_steady(device_clock) &&
           !signals_noted()) {
        const int64_t now = clock_ns();
        if (now >= until) {
            never_steady = true;
            return;
        }
        pollfd entries[1 + CLICK_POLL_ENTRIES] = {{signals_wake_fd(), POLLIN, 0}};
        const int count = wait_entries(&entries[1], CLICK_POLL_ENTRIES);
        int64_t deadline = until;
        if (resting_until != NO_DEADLINE && resting_until < deadline) deadline = resting_until;
        const int64_t rest_ns = deadline - now;
        const timespec timeout{time_t(rest_ns / 1000000000), long(rest_ns % 1000000000)};
        if (ppoll(entries, nfds_t(1 + count), &timeout, nullptr) > 0 && entries[0].revents != 0)
            signals_drain();
        after_wait(&entries[1], count);
    }
}

// Before tick 0: the device plays, its line is known, and L is settled
// from the delays it reported; then tick 0 is taken again, now.
void click_start() {
    if (sound != Sound::PLAYING) return;
    library_lines_hold();
    last_look_ns = clock_ns();
    fill_and_start();
    if (sound == Sound::PLAYING) report_timing();
    wait_for_a_steady_device();
    const int64_t later = clock_restart();
    frame_clock_shift(device_clock, later);
    instant_origin_ns -= later;
    last_look_ns -= later;
    if (resting_until != NO_DEADLINE) resting_until -= later;
    settle_latency();
}

void click_pulse(int32_t tick) {
    if (sound == Sound::NONE) return;
    ++pulses;
    if (sound != Sound::PLAYING) {
        ++not_heard;
        return;
    }
    const ClickPlace placed =
        place_click(plan, device_clock, tick, tick_start_ns(tick), frames_written);
    if (placed.dropped || pending_count == PENDING_CAPACITY) {
        ++not_heard;
        return;
    }
    const int64_t nth = placed.unplaced ? 0 : plan.pulses_of_tick - 1;
    pending_at(pending_count) = {placed.start, tick_start_ns(tick), nth, placed.late_by,
                                 placed.unplaced};
    ++pending_count;
    last_click_end = placed.start + CLICK_FRAMES;
}

// ---- The end -------------------------------------------------------------------

// The most a run that ends by itself waits for its last click beyond L.
static constexpr int64_t PLAY_OUT_SLACK_NS = 100 * NS_PER_MS;

void click_play_out() {
    if (sound != Sound::PLAYING || last_click_end < 0) return;
    const int64_t until = clock_ns() + plan.latency_ns + PLAY_OUT_SLACK_NS;
    while (sound == Sound::PLAYING && !signals_noted()) {
        // What the device itself says it has played: the frames handed over
        // less those it still holds. The line's word is not taken for it.
        if (alsa.snd_pcm_status(pcm, status) < 0) break;
        if (alsa.snd_pcm_status_get_state(status) != SND_PCM_STATE_RUNNING) break;
        if (frames_written - int64_t(alsa.snd_pcm_status_get_delay(status)) >= last_click_end) break;
        const int64_t now = clock_ns();
        if (now >= until) break;
        pollfd entries[1 + CLICK_POLL_ENTRIES] = {{signals_wake_fd(), POLLIN, 0}};
        const int count = wait_entries(&entries[1], CLICK_POLL_ENTRIES);
        int64_t deadline = until;
        if (resting_until != NO_DEADLINE && resting_until < deadline) deadline = resting_until;
        const int64_t look_again = now + 5 * NS_PER_MS;  // the device is asked again every 5 ms
        if (look_again < deadline) deadline = look_again;
        const int64_t rest_ns = deadline - now;
        const timespec timeout{time_t(rest_ns / 1000000000), long(rest_ns % 1000000000)};
        if (ppoll(entries, nfds_t(1 + count), &timeout, nullptr) > 0 && entries[0].revents != 0)
            signals_drain();
        after_wait(&entries[1], count);
    }
    if (sound == Sound::PLAYING) count_heard(clock_ns());
}

static void add_part(const char*& separator) {
    message_add(separator);
    separator = "; ";
}

static void add_count(uint64_t count, const char* one, const char* more) {
    message_add_number(count);
    message_add(" of ");
    message_add_number(pulses);
    message_add(count == 1 ? one : more);
}

// Milliseconds to a tenth, rounded up: "12.5".
static void add_ms(int64_t frames) {
    const int64_t tenths = (frames * 10000 + CLICK_RATE - 1) / CLICK_RATE;
    message_add_number(uint64_t(tenths / 10));
    message_add(".");
    message_add_number(uint64_t(tenths % 10));
}

void click_finish() {
    if (sound == Sound::NONE || finished) return;
    finished = true;
    library_lines_give_back();
    // The clicks still waiting have their places after the end: they are not counted.
    if (sound == Sound::STOPPED || late + early + unplaced + not_heard + underruns > 0 ||
        never_steady) {
        message_start_option("click", device);
        const char* separator = "";
        if (sound == Sound::STOPPED) {
            add_part(separator);
            message_add("the clicks stopped after pulse ");
            message_add_number(pulses_at_stop);
            message_add(" of ");
            message_add_number(pulses);
            message_add(": ");
            add_reason(stop_error, stop_said);
        }
        if (never_steady) {
            add_part(separator);
            message_add("the device did not play steadily within 3 s of the start");
        }
        if (late > 0) {
            add_part(separator);
            add_count(late, " pulse was heard late", " pulses were heard late");
            message_add(", by ");
            add_ms(latest_by);
            message_add(" ms at most");
        }
        if (early > 0) {
            add_part(separator);
            add_count(early, " pulse was heard early", " pulses were heard early");
            message_add(", by ");
            add_ms(earliest_by);
            message_add(" ms at most (the device's delay shrank)");
        }
        if (unplaced > 0) {
            add_part(separator);
            add_count(unplaced, " pulse came before the device played: when it was heard is not known",
                      " pulses came before the device played: when they were heard is not known");
        }
        if (not_heard > 0) {
            add_part(separator);
            add_count(not_heard, " pulse was not heard", " pulses were not heard");
        }
        if (underruns > 0) {
            add_part(separator);
            message_add("the device started again ");
            message_add_number(underruns);
            message_add(underruns == 1 ? " time" : " times");
            message_add(" (an underrun, or the program was stopped)");
        }
        say_without_waiting(message());
    }
    library_lines_pass_on("click", device);
}

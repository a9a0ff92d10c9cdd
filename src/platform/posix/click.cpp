// The sound of --click[=DEVICE]: every pulse that is counted is also heard,
// one cycle of a 2 kHz square wave at 48 kHz, through ALSA, starting at the
// frame that the device plays at its tick's start plus the run's latency L.
// Which frame that is comes from the device's own reports of what it plays
// when (click_placement.hpp). libasound is loaded only when the option is
// given, so the program needs no sound library to start.
//
// The device is opened without waiting and fed from the program's one wait:
// its descriptors are polled beside the terminal's and the stream's, and
// each time it asks for more its buffer is filled to the full, silence but
// for the clicks that fall into it. So the program writes at most the
// buffer's worth ahead of what is heard, and L is that worth plus room for a
// late wake-up; the device's buffer decides the wake-ups. An underrun is
// recovered and counted; a device that fails (the sound server ends, the
// card is pulled) ends the clicks, not the program. The line at exit says
// so, and counts the pulses that were late or lost to underruns.
// Without the option every routine here returns at once.
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "platform/core/click_placement.hpp"
#include "platform/core/options.hpp"
#include "platform/core/ticks.hpp"
#include "platform/platform.hpp"
#include "platform/posix/posix.hpp"

// ---- libasound, loaded at run time -----------------------------------------------

static constexpr const char* ALSA_LIBRARY = "libasound.so.2";

// The functions used, under their own names and with their header's types;
// none of them is linked.
static struct {
    decltype(&::snd_strerror) snd_strerror;
    decltype(&::snd_lib_error_set_handler) snd_lib_error_set_handler;
    decltype(&::snd_pcm_open) snd_pcm_open;
    decltype(&::snd_pcm_hw_params_malloc) snd_pcm_hw_params_malloc;
    decltype(&::snd_pcm_hw_params_free) snd_pcm_hw_params_free;
    decltype(&::snd_pcm_hw_params_any) snd_pcm_hw_params_any;
    decltype(&::snd_pcm_hw_params_set_access) snd_pcm_hw_params_set_access;
    decltype(&::snd_pcm_hw_params_set_format) snd_pcm_hw_params_set_format;
    decltype(&::snd_pcm_hw_params_set_channels) snd_pcm_hw_params_set_channels;
    decltype(&::snd_pcm_hw_params_set_rate) snd_pcm_hw_params_set_rate;
    decltype(&::snd_pcm_hw_params_set_buffer_time_near) snd_pcm_hw_params_set_buffer_time_near;
    decltype(&::snd_pcm_hw_params_set_period_time_near) snd_pcm_hw_params_set_period_time_near;
    decltype(&::snd_pcm_hw_params) snd_pcm_hw_params;
    decltype(&::snd_pcm_hw_params_get_buffer_size) snd_pcm_hw_params_get_buffer_size;
    decltype(&::snd_pcm_hw_params_get_period_size) snd_pcm_hw_params_get_period_size;
    decltype(&::snd_pcm_sw_params_malloc) snd_pcm_sw_params_malloc;
    decltype(&::snd_pcm_sw_params_free) snd_pcm_sw_params_free;
    decltype(&::snd_pcm_sw_params_current) snd_pcm_sw_params_current;
    decltype(&::snd_pcm_sw_params_set_start_threshold) snd_pcm_sw_params_set_start_threshold;
    decltype(&::snd_pcm_sw_params_set_avail_min) snd_pcm_sw_params_set_avail_min;
    decltype(&::snd_pcm_sw_params_set_tstamp_mode) snd_pcm_sw_params_set_tstamp_mode;
    decltype(&::snd_pcm_sw_params_set_tstamp_type) snd_pcm_sw_params_set_tstamp_type;
    decltype(&::snd_pcm_sw_params) snd_pcm_sw_params;
    decltype(&::snd_pcm_status_malloc) snd_pcm_status_malloc;
    decltype(&::snd_pcm_status) snd_pcm_status;
    decltype(&::snd_pcm_status_get_state) snd_pcm_status_get_state;
    decltype(&::snd_pcm_status_get_delay) snd_pcm_status_get_delay;
    decltype(&::snd_pcm_status_get_htstamp) snd_pcm_status_get_htstamp;
    decltype(&::snd_pcm_poll_descriptors_count) snd_pcm_poll_descriptors_count;
    decltype(&::snd_pcm_poll_descriptors) snd_pcm_poll_descriptors;
    decltype(&::snd_pcm_poll_descriptors_revents) snd_pcm_poll_descriptors_revents;
    decltype(&::snd_pcm_avail_update) snd_pcm_avail_update;
    decltype(&::snd_pcm_writei) snd_pcm_writei;
    decltype(&::snd_pcm_state) snd_pcm_state;
    decltype(&::snd_pcm_prepare) snd_pcm_prepare;
    decltype(&::snd_pcm_start) snd_pcm_start;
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
#define TAKE(name) take(alsa.name, #name)
    TAKE(snd_strerror);
    TAKE(snd_lib_error_set_handler);
    TAKE(snd_pcm_open);
    TAKE(snd_pcm_hw_params_malloc);
    TAKE(snd_pcm_hw_params_free);
    TAKE(snd_pcm_hw_params_any);
    TAKE(snd_pcm_hw_params_set_access);
    TAKE(snd_pcm_hw_params_set_format);
    TAKE(snd_pcm_hw_params_set_channels);
    TAKE(snd_pcm_hw_params_set_rate);
    TAKE(snd_pcm_hw_params_set_buffer_time_near);
    TAKE(snd_pcm_hw_params_set_period_time_near);
    TAKE(snd_pcm_hw_params);
    TAKE(snd_pcm_hw_params_get_buffer_size);
    TAKE(snd_pcm_hw_params_get_period_size);
    TAKE(snd_pcm_sw_params_malloc);
    TAKE(snd_pcm_sw_params_free);
    TAKE(snd_pcm_sw_params_current);
    TAKE(snd_pcm_sw_params_set_start_threshold);
    TAKE(snd_pcm_sw_params_set_avail_min);
    TAKE(snd_pcm_sw_params_set_tstamp_mode);
    TAKE(snd_pcm_sw_params_set_tstamp_type);
    TAKE(snd_pcm_sw_params);
    TAKE(snd_pcm_status_malloc);
    TAKE(snd_pcm_status);
    TAKE(snd_pcm_status_get_state);
    TAKE(snd_pcm_status_get_delay);
    TAKE(snd_pcm_status_get_htstamp);
    TAKE(snd_pcm_poll_descriptors_count);
    TAKE(snd_pcm_poll_descriptors);
    TAKE(snd_pcm_poll_descriptors_revents);
    TAKE(snd_pcm_avail_update);
    TAKE(snd_pcm_writei);
    TAKE(snd_pcm_state);
    TAKE(snd_pcm_prepare);
    TAKE(snd_pcm_start);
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
    STOPPED,  // it failed: pulses are counted, nothing is played
};

static Sound sound = Sound::NONE;
static bool chosen = false;
static std::string_view device;  // in argv or the default, NUL after it
static snd_pcm_t* pcm = nullptr;
static snd_pcm_status_t* status = nullptr;
static int64_t buffer_frames = 0;

static int64_t frames_written = 0;  // handed to the device since it was opened
static FrameClock device_clock;
static ClickPlan plan;
static bool latency_settled = false;  // at the first pulse, for the whole run
static int64_t largest_delay_ns = 0;  // seen before L settled

// The first frames of the clicks placed but not yet handed over whole, oldest first.
static constexpr int PENDING_CAPACITY = 1024;
static int64_t pending[PENDING_CAPACITY];
static int pending_first = 0, pending_count = 0;

static uint64_t pulses = 0;
static uint64_t late = 0;
static uint64_t lost_to_underruns = 0;
static uint64_t underruns = 0;
static uint64_t not_played = 0;  // dropped: a tick of late clicks before them
static uint64_t pulses_at_stop = 0;
static int stop_error = 0;
static char stop_said[sizeof alsa_said];
static bool finished = false;

// A device whose descriptors say "ready" but that takes nothing would keep
// the wait from sleeping: after a few such wake-ups its descriptors rest.
static int wake_ups_for_nothing = 0;
static int64_t resting_until = NO_DEADLINE;
static bool feed_due = false;   // a rest ended: feed the device whatever its descriptors say
static int silent_reports = 0;  // reports in a row of nothing left to play while running
static bool recovering = false;

static constexpr int64_t BUFFER_US = 40000;  // asked for; the device may give otherwise
static constexpr int64_t PERIOD_US = 20000;
static constexpr int64_t REST_NS = 10000000;
static constexpr int64_t RETRY_NS = 100000000;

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

[[noreturn]] static void refuse(const char* what, int error) {
    message_start_option("click", device);
    message_add(what);
    if (error != 0) {
        message_add(": ");
        add_reason(error, alsa_said);
    }
    say(message());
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
    if (result < 0) refuse(what, result);
}

static void set_up_device() {
    alsa_said[0] = '\0';
    require(alsa.snd_pcm_open(&pcm, device.data(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK),
            "cannot open it");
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
    if (descriptors <= 0 || descriptors > CLICK_POLL_ENTRIES) refuse("it cannot be waited for", 0);
}

void click_check() {
    if (!chosen) return;
    if (device.empty()) refuse("no device given", 0);
    const char* missing = load_alsa();
    if (missing != nullptr) {
        message_start_option("click", device);
        message_add("cannot load ");
        message_add(ALSA_LIBRARY);
        message_add(": ");
        message_add(missing);
        say(message());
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
    frame_clock_reset(device_clock);
    sound = Sound::PLAYING;
}

// ---- Feeding the device ----------------------------------------------------------

static void stop(int error) {
    sound = Sound::STOPPED;
    stop_error = error;
    std::memcpy(stop_said, alsa_said, sizeof stop_said);
    pulses_at_stop = pulses;
    resting_until = NO_DEADLINE;
}

static void rest(int64_t ns) { resting_until = clock_ns() + ns; }

// Silence, and the part of every pending click that falls into the frames
// from frames_written on.
static void render(int16_t* samples, int64_t count) {
    std::memset(samples, 0, size_t(count) * sizeof samples[0]);
    const int64_t first = frames_written, end = frames_written + count;
    for (int i = 0; i < pending_count; ++i) {
        const int64_t start = pending[(pending_first + i) % PENDING_CAPACITY];
        if (start >= end) break;
        const int64_t from = start > first ? start : first;
        const int64_t to = start + CLICK_FRAMES < end ? start + CLICK_FRAMES : end;
        for (int64_t frame = from; frame < to; ++frame)
            samples[frame - first] = click_sample(frame - start);
    }
}

static void drop_handed_over() {
    while (pending_count > 0 && pending[pending_first] + CLICK_FRAMES <= frames_written) {
        pending_first = (pending_first + 1) % PENDING_CAPACITY;
        --pending_count;
    }
}

static void trouble(int error);

// Fills the device's buffer as far as it has room, one buffer's worth at most.
static void feed() {
    static int16_t samples[2048];
    constexpr int64_t CHUNK = sizeof samples / sizeof samples[0];
    int64_t left = buffer_frames;
    while (sound == Sound::PLAYING && left > 0) {
        const snd_pcm_sframes_t room = alsa.snd_pcm_avail_update(pcm);
        if (room < 0) return trouble(int(room));
        int64_t count = room < CHUNK ? room : CHUNK;
        if (count > left) count = left;
        if (count == 0) return;
        render(samples, count);
        const snd_pcm_sframes_t written =
            alsa.snd_pcm_writei(pcm, samples, snd_pcm_uframes_t(count));
        if (written == -EAGAIN) return;
        if (written < 0) return trouble(int(written));
        frames_written += written;
        left -= written;
        drop_handed_over();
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

// The device ran dry (or was suspended): what was placed and not yet handed
// over is lost, the frames it plays have to be measured afresh, and it
// starts again from a full buffer.
static void recover() {
    if (recovering) {
        rest(RETRY_NS);  // it ran dry again at once: the next try a little later
        return;
    }
    recovering = true;
    ++underruns;
    lost_to_underruns += uint64_t(pending_count);
    pending_count = 0;
    frame_clock_reset(device_clock);
    click_plan_forget(plan);
    silent_reports = 0;
    const int error = alsa.snd_pcm_prepare(pcm);
    if (error < 0) {
        stop(error);
    } else {
        fill_and_start();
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

// What the device says it plays now: the frame heard at the report's stamp.
static void report_timing() {
    const int error = alsa.snd_pcm_status(pcm, status);
    if (error < 0) return trouble(error);
    if (alsa.snd_pcm_status_get_state(status) != SND_PCM_STATE_RUNNING) return;
    const snd_pcm_sframes_t delay = alsa.snd_pcm_status_get_delay(status);
    // Running with nothing left to play is an underrun, whether or not the
    // device calls it one (a sound server's plug-in may not).
    if (delay <= 0) {
        if (++silent_reports >= 2) recover();
        return;
    }
    silent_reports = 0;
    snd_htimestamp_t stamp{};
    alsa.snd_pcm_status_get_htstamp(status, &stamp);
    const int64_t now = clock_ns();
    int64_t at = clock_ns_at(stamp);
    // A stamp of another clock, or none, would tear the line apart: the
    // reading just taken stands in for it.
    if (at > now || now - at > 1000000000) at = now;
    const int64_t delay_ns = int64_t(delay) * 1000000000 / CLICK_RATE;
    if (!latency_settled && delay_ns > largest_delay_ns) largest_delay_ns = delay_ns;
    frame_clock_report(device_clock, at, frames_written - int64_t(delay));
}

// The first report comes at once, so that pulses due right after the start
// (--speed=1000.1) find the clock.
void click_start() {
    if (sound != Sound::PLAYING) return;
    fill_and_start();
    if (sound == Sound::PLAYING) report_timing();
}

static void settle_latency() {
    latency_settled = true;
    const int64_t buffer_ns = buffer_frames * 1000000000 / CLICK_RATE;
    click_plan_start(plan,
                     click_latency_ns(largest_delay_ns > buffer_ns ? largest_delay_ns : buffer_ns));
}

void click_pulse(int32_t tick) {
    if (sound == Sound::NONE) return;
    ++pulses;
    if (sound != Sound::PLAYING) return;
    if (!latency_settled) settle_latency();
    const ClickPlace placed =
        place_click(plan, device_clock, tick, tick_start_ns(tick), frames_written);
    if (placed.dropped || pending_count == PENDING_CAPACITY) {
        ++not_played;
        return;
    }
    if (placed.late) ++late;
    pending[(pending_first + pending_count) % PENDING_CAPACITY] = placed.start;
    ++pending_count;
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

int click_poll_entries(pollfd* entries) {
    if (sound != Sound::PLAYING || resting()) return 0;
    const int count = alsa.snd_pcm_poll_descriptors(pcm, entries, CLICK_POLL_ENTRIES);
    return count > 0 ? count : 0;
}

int64_t click_deadline() {
    return sound == Sound::PLAYING && resting() ? resting_until : NO_DEADLINE;
}

void click_after_wait(pollfd* entries, int count) {
    if (sound != Sound::PLAYING || resting()) return;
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
    }
    const int64_t before = frames_written;
    feed();
    if (sound == Sound::PLAYING) report_timing();
    if (sound != Sound::PLAYING) return;
    if (frames_written != before) {
        wake_ups_for_nothing = 0;
    } else if (++wake_ups_for_nothing >= 3) {
        wake_ups_for_nothing = 0;
        rest(REST_NS);
    }
}

// ---- The end -------------------------------------------------------------------

static void add_part(const char*& separator) {
    message_add(separator);
    separator = "; ";
}

void click_finish() {
    if (sound == Sound::NONE || finished) return;
    finished = true;
    if (sound != Sound::STOPPED && late + lost_to_underruns + underruns + not_played == 0) return;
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
    if (late > 0) {
        add_part(separator);
        message_add_number(late);
        message_add(" of ");
        message_add_number(pulses);
        message_add(late == 1 ? " pulses came too late for its place and was played at once"
                      : " pulses came too late for their places and were played at once");
    }
    if (lost_to_underruns > 0 || underruns > 0) {
        add_part(separator);
        message_add_number(lost_to_underruns);
        message_add(lost_to_underruns == 1 ? " pulse was lost to " : " pulses were lost to ");
        message_add_number(underruns);
        message_add(underruns == 1 ? " underrun" : " underruns");
    }
    if (not_played > 0) {
        add_part(separator);
        message_add_number(not_played);
        message_add(not_played == 1 ? " pulse was not played" : " pulses were not played");
        message_add(": the device fell behind");
    }
    say_without_waiting(message());
}

// The sound of --click[=DEVICE]: every pulse that is counted is also heard,
// one cycle of a 2 kHz square wave at 48 kHz, through ALSA, starting at the
// frame that the device plays at its tick's start plus the run's latency L.
// Which frame that is comes from the device's own reports of what it plays
// when (click_placement.hpp); what became of each click, and the line at
// exit that says so, are kept in the book (click_book.hpp). libasound is
// loaded only when the option is given, so the program needs no sound
// library to start.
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
#include "platform/posix/click.hpp"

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

#include "platform/core/click_book.hpp"
#include "platform/core/click_placement.hpp"
#include "platform/core/ticks.hpp"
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

// ---- State -------------------------------------------------------------------------

enum class Sound {
    NONE,     // no --click
    PLAYING,  // the device is open and fed
    STOPPED,  // it failed and is closed: pulses are counted, nothing is played
};

// Everything the sound keeps, in one place; the clicks' bookkeeping, which
// needs no device, is the book's (click_book.hpp).
static struct {
    // The device.
    Sound state = Sound::NONE;
    bool chosen = false;                 // --click was given
    std::string_view device;             // its DEVICE, in argv or the default, NUL after it
    snd_pcm_t* pcm = nullptr;            // open while PLAYING
    snd_pcm_status_t* status = nullptr;  // room for its reports
    int64_t buffer_frames = 0;           // its buffer and period, as it set them
    int64_t period_frames = 0;
    // What ALSA said last through its error handler ("Unknown PCM nosuch"), in
    // place of its own lines on standard error, which is the terminal.
    char alsa_said[CLICK_SAID_CAPACITY] = {};
    int16_t samples[2048] = {};  // the frames of one write, rendered

    // Where its frames fall.
    int64_t frames_written = 0;     // handed to the device since it was opened
    FrameClock device_clock = {};   // the frames it plays on the monotonic clock
    ClickPlan plan = {};            // L, and where the clicks of the tick under way go
    bool latency_settled = false;   // before tick 0, for the whole run
    int64_t largest_delay_ns = 0;   // since the line's latest origin
    int64_t clock_starts_seen = 0;  // the line's starts: a new one places the clicks again
    // A device that takes whatever it is given and reports no delay (ALSA's
    // null device, file:): the frames it plays are those of the tick grid,
    // the nominal rate from the moment it was found out.
    bool instant = false;
    int64_t instant_origin_ns = 0, instant_origin_frame = 0;
    int64_t last_report_written = 0;  // frames_written at the last report

    // The clicks not yet heard, and what became of every pulse.
    ClickBook book = {};
    bool never_steady = false;                 // 3 s went by before tick 0 without a steady device
    int stop_error = 0;                        // why it failed: ALSA's error,
    char stop_said[CLICK_SAID_CAPACITY] = {};  // and what its handler said then
    bool finished = false;                     // the line at exit is written

    // A device whose descriptors say "ready" but that takes nothing would keep
    // the wait from sleeping: after a few such wake-ups its descriptors rest.
    int wake_ups_for_nothing = 0;
    int64_t resting_until = NO_DEADLINE;
    bool feed_due = false;      // a rest ended: feed the device whatever its descriptors say
    int silent_reports = 0;     // reports in a row of nothing left to play while running
    bool recovering = false;    // within recover: it ran dry again at once
    int64_t last_look_ns = -1;  // the last time the device was looked after
    int64_t last_click_end =
        -1;  // the frame after the newest click placed: a run's end plays out to it
} sound;

// ALSA's lines, noted in place of its own on standard error.
extern "C" void note_what_alsa_says(const char*, int, const char*, int, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(sound.alsa_said, sizeof sound.alsa_said, format, arguments);
    va_end(arguments);
    size_t length = strlen(sound.alsa_said);
    while (length > 0 &&
           (sound.alsa_said[length - 1] == '\n' || sound.alsa_said[length - 1] == ' '))
        sound.alsa_said[--length] = '\0';
}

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
static void reason_of(int error, const char* said, char (&reason)[256]) {
    click_reason(alsa.snd_strerror != nullptr ? alsa.snd_strerror(error) : std::strerror(-error),
                 said, reason, sizeof reason);
}

[[noreturn]] static void refuse(const char* what, int error, bool which_devices) {
    library_lines_give_back();
    message_start_option("click", sound.device);
    message_add(what);
    if (error != 0) {
        message_add(": ");
        char reason[256];
        reason_of(error, sound.alsa_said, reason);
        message_add(reason);
    }
    if (which_devices) {
        if (error == -ECONNREFUSED) message_add("; is the sound server running?");
        message_add("; 'aplay -L' lists the devices, --click=DEVICE picks one");
    }
    say(message());
    library_lines_pass_on("click", sound.device);
    _exit(2);
}

// ---- Checking, before the program runs ----------------------------------------

void click_choose(std::string_view named) {
    if (sound.chosen) refuse_second_option("click", named, sound.device);
    sound.chosen = true;
    sound.device = named;
}

// Each step of the set-up, refused with what it was for.
static void require(int result, const char* what) {
    if (result < 0) refuse(what, result, false);
}

static void set_up_device() {
    sound.alsa_said[0] = '\0';
    const int opened = alsa.snd_pcm_open(&sound.pcm, sound.device.data(), SND_PCM_STREAM_PLAYBACK,
                                         SND_PCM_NONBLOCK);
    if (opened < 0) refuse("cannot open it", opened, true);
    snd_pcm_hw_params_t* hardware = nullptr;
    require(alsa.snd_pcm_hw_params_malloc(&hardware), "cannot set it up");
    require(alsa.snd_pcm_hw_params_any(sound.pcm, hardware), "cannot set it up");
    const char* format = "it does not take 48000 Hz, one channel, 16-bit samples";
    require(alsa.snd_pcm_hw_params_set_access(sound.pcm, hardware, SND_PCM_ACCESS_RW_INTERLEAVED),
            format);
    require(alsa.snd_pcm_hw_params_set_format(sound.pcm, hardware, SND_PCM_FORMAT_S16), format);
    require(alsa.snd_pcm_hw_params_set_channels(sound.pcm, hardware, 1), format);
    require(alsa.snd_pcm_hw_params_set_rate(sound.pcm, hardware, unsigned(CLICK_RATE), 0), format);
    unsigned buffer_us = unsigned(BUFFER_US), period_us = unsigned(PERIOD_US);
    require(alsa.snd_pcm_hw_params_set_buffer_time_near(sound.pcm, hardware, &buffer_us, nullptr),
            "cannot set it up");
    require(alsa.snd_pcm_hw_params_set_period_time_near(sound.pcm, hardware, &period_us, nullptr),
            "cannot set it up");
    require(alsa.snd_pcm_hw_params(sound.pcm, hardware), "cannot set it up");
    snd_pcm_uframes_t buffer = 0, period = 0;
    require(alsa.snd_pcm_hw_params_get_buffer_size(hardware, &buffer), "cannot set it up");
    require(alsa.snd_pcm_hw_params_get_period_size(hardware, &period, nullptr), "cannot set it up");
    alsa.snd_pcm_hw_params_free(hardware);
    sound.buffer_frames = int64_t(buffer);
    sound.period_frames = int64_t(period);

    // It starts once its buffer is full, wakes the wait when a period has
    // room, and stamps what it reports with the monotonic clock.
    snd_pcm_sw_params_t* software = nullptr;
    require(alsa.snd_pcm_sw_params_malloc(&software), "cannot set it up");
    require(alsa.snd_pcm_sw_params_current(sound.pcm, software), "cannot set it up");
    require(alsa.snd_pcm_sw_params_set_start_threshold(sound.pcm, software, buffer),
            "cannot set it up");
    require(alsa.snd_pcm_sw_params_set_avail_min(sound.pcm, software, period), "cannot set it up");
    require(alsa.snd_pcm_sw_params_set_tstamp_mode(sound.pcm, software, SND_PCM_TSTAMP_ENABLE),
            "cannot set it up");
    // Without it the stamps are checked against the clock and replaced (see report_timing).
    alsa.snd_pcm_sw_params_set_tstamp_type(sound.pcm, software, SND_PCM_TSTAMP_TYPE_MONOTONIC);
    require(alsa.snd_pcm_sw_params(sound.pcm, software), "cannot set it up");
    alsa.snd_pcm_sw_params_free(software);
    require(alsa.snd_pcm_status_malloc(&sound.status), "cannot set it up");
    const int descriptors = alsa.snd_pcm_poll_descriptors_count(sound.pcm);
    if (descriptors <= 0 || descriptors > CLICK_POLL_ENTRIES)
        refuse("it cannot be waited for", 0, false);
}

void click_check() {
    if (!sound.chosen) return;
    if (sound.device.empty()) refuse("no device given", 0, false);
    library_lines_hold();
    const char* missing = load_alsa();
    if (missing != nullptr) {
        library_lines_give_back();
        message_start_option("click", sound.device);
        message_add("cannot load ");
        message_add(ALSA_LIBRARY);
        message_add(" (");
        message_add(missing);
        message_add("); it comes with the package libasound2");
        say(message());
        library_lines_pass_on("click", sound.device);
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
    frame_clock_reset(sound.device_clock);
    sound.state = Sound::PLAYING;
}

// ---- Feeding the device ----------------------------------------------------------

// The frame the device plays now, by the line; every frame handed over when unknown.
static int64_t frame_now(int64_t now) {
    return frame_clock_ready(sound.device_clock) ? frame_clock_frame_at(sound.device_clock, now)
                                                 : sound.frames_written;
}

// The clicks handed over whole and played by now are heard.
static void count_heard(int64_t now) {
    click_book_hear(sound.book, sound.frames_written, frame_now(now));
}

// The clicks the device has not played by now are not heard.
static void give_up_pending() {
    click_book_give_up(sound.book, sound.frames_written, frame_now(clock_ns()));
}

static void stop(int error) {
    sound.state = Sound::STOPPED;
    sound.stop_error = error;
    std::memcpy(sound.stop_said, sound.alsa_said, sizeof sound.stop_said);
    sound.resting_until = NO_DEADLINE;
    count_heard(clock_ns());
    click_book_stop(sound.book);
    give_up_pending();
    // Its library's threads end with it.
    sigset_t every, before;
    sigfillset(&every);
    pthread_sigmask(SIG_BLOCK, &every, &before);
    alsa.snd_pcm_close(sound.pcm);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    sound.pcm = nullptr;
}

static void rest_until(int64_t ns) { sound.resting_until = ns; }
static void rest(int64_t ns) { rest_until(clock_ns() + ns); }

// How far ahead of the frame played now the program hands frames over: a
// buffer's worth, or the device's largest delay when that is more.
static int64_t ahead_frames() {
    int64_t ahead_ns = sound.latency_settled ? sound.plan.latency_ns - WAKE_UP_ALLOWANCE_NS : 0;
    if (sound.largest_delay_ns > ahead_ns) ahead_ns = sound.largest_delay_ns;
    const int64_t frames = ahead_ns * CLICK_RATE / 1000000000;
    return frames > sound.buffer_frames ? frames : sound.buffer_frames;
}

static void trouble(int error);

// Fills the device's buffer as far as it has room, and no further than
// ahead_frames past the frame it plays now; one buffer's worth at most.
// When the pace and not the device held it back, the device rests until a
// period's worth may go.
static void feed() {
    constexpr int64_t CHUNK = sizeof sound.samples / sizeof sound.samples[0];
    int64_t left = sound.buffer_frames;
    const bool paced = frame_clock_ready(sound.device_clock);
    const int64_t now = clock_ns();
    const int64_t limit = frame_now(now) + ahead_frames();
    while (sound.state == Sound::PLAYING && left > 0) {
        const snd_pcm_sframes_t room = alsa.snd_pcm_avail_update(sound.pcm);
        if (room < 0) return trouble(int(room));
        int64_t count = room < CHUNK ? room : CHUNK;
        if (count > left) count = left;
        if (paced && sound.frames_written + count > limit) {
            count = limit - sound.frames_written;
            if (count <= 0) {
                if (room >= sound.period_frames) {
                    const int64_t wanted = sound.frames_written + sound.period_frames - limit;
                    rest_until(now + wanted * 1000000000 / CLICK_RATE);
                }
                return;
            }
        }
        if (count == 0) return;
        click_book_render(sound.book, sound.frames_written, count, sound.samples);
        const snd_pcm_sframes_t written =
            alsa.snd_pcm_writei(sound.pcm, sound.samples, snd_pcm_uframes_t(count));
        if (written == -EAGAIN) return;  // no room yet
        if (written < 0) return trouble(int(written));
        sound.frames_written += written;
        left -= written;
        if (written < count) return;
    }
}

// From a prepared device: its buffer filled, and started if that did not start it.
static void fill_and_start() {
    feed();
    if (sound.state != Sound::PLAYING || alsa.snd_pcm_state(sound.pcm) != SND_PCM_STATE_PREPARED)
        return;
    const int error = alsa.snd_pcm_start(sound.pcm);
    if (error < 0) trouble(error);
}

static void report_timing();

// The device ran dry (or was suspended, or the program was away): what was
// placed and not yet handed over is lost, the frames it plays have to be
// measured afresh (its rate stays), and it starts again from a full buffer.
static void recover() {
    if (sound.recovering) {
        rest(RETRY_NS);  // it ran dry again at once: the next try a little later
        return;
    }
    sound.recovering = true;
    click_book_underrun(sound.book, sound.frames_written, frame_now(clock_ns()));
    frame_clock_restart(sound.device_clock);
    click_plan_forget(sound.plan);
    sound.silent_reports = 0;
    sound.instant = false;
    const int error = alsa.snd_pcm_prepare(sound.pcm);
    if (error < 0) {
        stop(error);
    } else {
        const int64_t before = sound.frames_written;
        fill_and_start();
        if (sound.state == Sound::PLAYING) report_timing();
        // A device that takes nothing after its restart runs dry again at
        // once, and says so at once: it is tried again a little later.
        if (sound.state == Sound::PLAYING && sound.frames_written == before) rest(REST_NS);
    }
    sound.recovering = false;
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
    if (!sound.latency_settled) return;
    click_book_place_again(sound.book, sound.plan, sound.device_clock, sound.frames_written);
}

// What the device says it plays now: the frame heard at the report's stamp.
static void report_timing() {
    const int error = alsa.snd_pcm_status(sound.pcm, sound.status);
    if (error < 0) return trouble(error);
    if (alsa.snd_pcm_status_get_state(sound.status) != SND_PCM_STATE_RUNNING) return;
    const snd_pcm_sframes_t delay = alsa.snd_pcm_status_get_delay(sound.status);
    const int64_t now = clock_ns();
    const bool wrote = sound.frames_written > sound.last_report_written;
    sound.last_report_written = sound.frames_written;
    // Nothing waiting right after frames were handed over: the device takes
    // whatever it is given. Its frames are the tick grid's from here on.
    if (delay <= 0 && wrote && !sound.instant) {
        sound.instant = true;
        sound.instant_origin_ns = now;
        sound.instant_origin_frame = sound.frames_written;
        frame_clock_restart(sound.device_clock);
        sound.silent_reports = 0;
    }
    if (sound.instant) {
        if (delay > 0) {  // it plays for real after all
            sound.instant = false;
            frame_clock_restart(sound.device_clock);
        } else {
            frame_clock_report(sound.device_clock, now,
                               sound.instant_origin_frame +
                                   (now - sound.instant_origin_ns) * CLICK_RATE / 1000000000);
        }
    }
    if (!sound.instant) {
        // Running with nothing left to play is an underrun, whether or not the
        // device calls it one (a sound server's plug-in may not).
        if (delay <= 0) {
            if (++sound.silent_reports >= 2) recover();
            return;
        }
        sound.silent_reports = 0;
        snd_htimestamp_t stamp{};
        alsa.snd_pcm_status_get_htstamp(sound.status, &stamp);
        int64_t at = clock_ns_at(stamp);
        // A stamp of another clock, or none, would tear the line apart: the
        // reading just taken stands in for it.
        if (at > now || now - at > 1000000000) at = now;
        frame_clock_report(sound.device_clock, at, sound.frames_written - int64_t(delay));
    }
    if (sound.device_clock.starts != sound.clock_starts_seen) {
        sound.clock_starts_seen = sound.device_clock.starts;
        sound.largest_delay_ns = 0;
        place_pending_again();
    }
    const int64_t delay_ns = int64_t(delay) * 1000000000 / CLICK_RATE;
    if (delay_ns > sound.largest_delay_ns) sound.largest_delay_ns = delay_ns;
}

// True while the device's descriptors rest; a rest that is over ends here,
// and the device is fed after the next wait whatever it says.
static bool resting() {
    if (sound.resting_until == NO_DEADLINE) return false;
    if (clock_ns() < sound.resting_until) return true;
    sound.resting_until = NO_DEADLINE;
    sound.feed_due = true;
    return false;
}

// The device's descriptors, none without a device or while it rests.
static int wait_entries(pollfd* entries, int room) {
    if (sound.state != Sound::PLAYING || resting()) return 0;
    const int most = room < CLICK_POLL_ENTRIES ? room : CLICK_POLL_ENTRIES;
    const int count = alsa.snd_pcm_poll_descriptors(sound.pcm, entries, unsigned(most));
    return count > 0 ? count : 0;
}

// The end of a rest.
static int64_t wait_deadline() {
    return sound.state == Sound::PLAYING && resting() ? sound.resting_until : NO_DEADLINE;
}

// Fills the device's buffer if it asks, and notes what it plays when. An
// underrun is recovered; a failure ends the clicks.
static void after_wait(pollfd* entries, int count) {
    if (sound.state != Sound::PLAYING) return;
    const int64_t now = clock_ns();
    const bool away = sound.last_look_ns >= 0 && now - sound.last_look_ns > AWAY_NS;
    sound.last_look_ns = now;
    if (away) {
        sound.resting_until = NO_DEADLINE;
        sound.feed_due = true;
        frame_clock_restart(sound.device_clock);
    }
    if (resting()) return;
    if (sound.feed_due) {
        sound.feed_due = false;
    } else {
        bool woken = false;
        for (int i = 0; i < count; ++i) woken = woken || entries[i].revents != 0;
        if (!woken) return;
        unsigned short revents = 0;
        const int error =
            alsa.snd_pcm_poll_descriptors_revents(sound.pcm, entries, unsigned(count), &revents);
        if (error < 0) return trouble(error);
        if ((revents & (POLLOUT | POLLERR)) == 0) return;
        // An underrun, a suspend or a failure, said by the descriptors alone.
        if ((revents & POLLERR) != 0) {
            const snd_pcm_state_t state = alsa.snd_pcm_state(sound.pcm);
            if (state == SND_PCM_STATE_XRUN || state == SND_PCM_STATE_SUSPENDED)
                return recover();
            if (state == SND_PCM_STATE_DISCONNECTED) return stop(-ENODEV);
        }
    }
    const int64_t before = sound.frames_written;
    feed();
    if (sound.state == Sound::PLAYING) report_timing();
    if (sound.state != Sound::PLAYING) return;
    count_heard(clock_ns());
    if (sound.resting_until != NO_DEADLINE) return;
    if (sound.frames_written != before) {
        sound.wake_ups_for_nothing = 0;
    } else if (++sound.wake_ups_for_nothing >= 3) {
        sound.wake_ups_for_nothing = 0;
        rest(REST_NS);
    }
}

const WaitSource click_wait_source{wait_entries, wait_deadline, after_wait};

// ---- The start -----------------------------------------------------------------

static void settle_latency() {
    sound.latency_settled = true;
    const int64_t buffer_ns = sound.buffer_frames * 1000000000 / CLICK_RATE;
    click_plan_start(
        sound.plan,
        click_latency_ns(sound.largest_delay_ns > buffer_ns ? sound.largest_delay_ns : buffer_ns));
}

// Until the device has played steadily for half a second (or takes whatever
// it is given), 3 s at most, or a signal comes: fed and heard as in the
// program's wait, the terminal's keys left where they are.
static void wait_for_a_steady_device() {
    const int64_t until = clock_ns() + START_WAIT_NS;
    while (sound.state == Sound::PLAYING && !sound.instant &&
           !frame_clock_steady(sound.device_clock) && !signals_noted()) {
        const int64_t now = clock_ns();
        if (now >= until) {
            sound.never_steady = true;
            return;
        }
        pollfd entries[1 + CLICK_POLL_ENTRIES] = {{signals_wake_fd(), POLLIN, 0}};
        const int count = wait_entries(&entries[1], CLICK_POLL_ENTRIES);
        int64_t deadline = until;
        if (sound.resting_until != NO_DEADLINE && sound.resting_until < deadline)
            deadline = sound.resting_until;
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
    if (sound.state != Sound::PLAYING) return;
    library_lines_hold();
    sound.last_look_ns = clock_ns();
    fill_and_start();
    if (sound.state == Sound::PLAYING) report_timing();
    wait_for_a_steady_device();
    const int64_t later = clock_restart();
    frame_clock_shift(sound.device_clock, later);
    sound.instant_origin_ns -= later;
    sound.last_look_ns -= later;
    if (sound.resting_until != NO_DEADLINE) sound.resting_until -= later;
    settle_latency();
}

void click_pulse(int32_t tick) {
    if (sound.state == Sound::NONE) return;
    if (sound.state != Sound::PLAYING) return click_book_pulse_unplayed(sound.book);
    click_book_pulse(sound.book, sound.plan, sound.device_clock, tick, tick_start_ns(tick),
                     sound.frames_written);
    // The newest click waiting, if this pulse's was placed: the end a run that ends by itself plays
    // out to.
    const ClickBook& book = sound.book;
    if (book.count > 0) {
        const ClickPending& newest =
            book.pending[(book.first + book.count - 1) % CLICK_BOOK_CAPACITY];
        sound.last_click_end = newest.start + CLICK_FRAMES;
    }
}

// ---- The end -------------------------------------------------------------------

// The most a run that ends by itself waits for its last click beyond L.
static constexpr int64_t PLAY_OUT_SLACK_NS = 100 * NS_PER_MS;

void click_play_out() {
    if (sound.state != Sound::PLAYING || sound.last_click_end < 0) return;
    const int64_t until = clock_ns() + sound.plan.latency_ns + PLAY_OUT_SLACK_NS;
    while (sound.state == Sound::PLAYING && !signals_noted()) {
        // What the device itself says it has played: the frames handed over
        // less those it still holds. The line's word is not taken for it.
        if (alsa.snd_pcm_status(sound.pcm, sound.status) < 0) break;
        if (alsa.snd_pcm_status_get_state(sound.status) != SND_PCM_STATE_RUNNING) break;
        if (sound.frames_written - int64_t(alsa.snd_pcm_status_get_delay(sound.status)) >=
            sound.last_click_end)
            break;
        const int64_t now = clock_ns();
        if (now >= until) break;
        pollfd entries[1 + CLICK_POLL_ENTRIES] = {{signals_wake_fd(), POLLIN, 0}};
        const int count = wait_entries(&entries[1], CLICK_POLL_ENTRIES);
        int64_t deadline = until;
        if (sound.resting_until != NO_DEADLINE && sound.resting_until < deadline)
            deadline = sound.resting_until;
        const int64_t look_again = now + 5 * NS_PER_MS;  // the device is asked again every 5 ms
        if (look_again < deadline) deadline = look_again;
        const int64_t rest_ns = deadline - now;
        const timespec timeout{time_t(rest_ns / 1000000000), long(rest_ns % 1000000000)};
        if (ppoll(entries, nfds_t(1 + count), &timeout, nullptr) > 0 && entries[0].revents != 0)
            signals_drain();
        after_wait(&entries[1], count);
    }
    if (sound.state == Sound::PLAYING) count_heard(clock_ns());
}

void click_finish() {
    if (sound.state == Sound::NONE || sound.finished) return;
    sound.finished = true;
    library_lines_give_back();
    char reason[256] = "";
    if (sound.state == Sound::STOPPED) reason_of(sound.stop_error, sound.stop_said, reason);
    char line[256];
    if (click_book_summary(sound.book, {sound.state == Sound::STOPPED, reason, sound.never_steady},
                           line, sizeof line) > 0) {
        message_start_option("click", sound.device);
        message_add(line);
        say_without_waiting(message());
    }
    library_lines_pass_on("click", sound.device);
}

// --jack[=PORT,...]: every pulse that is counted is also a click on the audio
// port "click" and a MIDI clock (0xF8) on the MIDI port "clock" of a JACK
// client named after the program, a Start (0xFA) before the first clock and
// a Stop (0xFC) at the way out. Each is placed to the frame: its tick's start
// plus the run's latency L, mapped onto the server's frames through the
// server's own readings of when each cycle began (jack_placement.hpp). In
// the burst range a tick's clicks follow back to back and its clocks are
// spread over the tick, so that a receiver that reads its tempo from their
// spacing reads the rate.
//
// The main loop places what each tick brings once the tick's pulses are all
// there (the generator names its next pulse, or the loop is about to wait)
// and hands it to the process callback through a lock-free ring; the
// callback renders whatever falls into its period and hands back a reading
// of the cycle's start a few times a second. It never blocks, locks,
// allocates or makes a system call. The main loop gains no wake-up from
// JACK: the readings wait in their ring until the loop looks.
//
// libjack is loaded only when the option is given; the program never starts
// a server. The server going away ends the clicks and clocks, not the
// program; the line at exit says after which pulse, and how many pulses were
// played late (an xrun, or a main loop later than L).
// Without the option every routine here returns at once.
#include "platform/posix/jack.hpp"

#include <dlfcn.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "platform/core/jack_placement.hpp"
#include "platform/core/option_words.hpp"
#include "platform/core/ticks.hpp"
#include "platform/posix/identity.hpp"
#include "platform/posix/signals.hpp"
#include "platform/posix/standard_fds.hpp"

// ---- libjack, loaded at run time -----------------------------------------------

static constexpr const char* JACK_LIBRARY = "libjack.so.0";

// Every function used, once: the list makes the pointers (with the header's
// own types) and loads them. None of them is linked.
#define JACK_FUNCTIONS(X)      \
    X(jack_client_open)        \
    X(jack_client_close)       \
    X(jack_get_client_name)    \
    X(jack_activate)           \
    X(jack_deactivate)         \
    X(jack_set_process_callback) \
    X(jack_set_xrun_callback)  \
    X(jack_on_info_shutdown)   \
    X(jack_set_error_function) \
    X(jack_set_info_function)  \
    X(jack_get_sample_rate)    \
    X(jack_get_buffer_size)    \
    X(jack_get_cycle_times)    \
    X(jack_get_time)           \
    X(jack_port_register)      \
    X(jack_port_get_buffer)    \
    X(jack_port_by_name)       \
    X(jack_port_flags)         \
    X(jack_port_type)          \
    X(jack_port_name)          \
    X(jack_connect)            \
    X(jack_midi_clear_buffer)  \
    X(jack_midi_event_write)

static struct {
#define POINTER(name) decltype(&::name) name;
    JACK_FUNCTIONS(POINTER)
#undef POINTER
} jack;

// dlerror()'s text when the library or one of its functions is missing; nullptr once loaded.
static const char* load_jack() {
    void* library = dlopen(JACK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        return why != nullptr ? why : "not found";
    }
    const char* missing = nullptr;
    const auto take = [&](auto& function, const char* name) {
        function =
            reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
        if (function == nullptr && missing == nullptr) missing = dlerror();
    };
#define LOAD(name) take(jack.name, #name);
    JACK_FUNCTIONS(LOAD)
#undef LOAD
    return missing;
}

// What libjack said last, in place of its own lines on standard error,
// which is the terminal.
static char jack_said[160];

// The first line since the last look: the ones after it follow from it.
extern "C" void note_what_jack_says(const char* text) {
    if (text == nullptr || jack_said[0] != '\0') return;
    size_t length = strlen(text);
    if (length >= sizeof jack_said) length = sizeof jack_said - 1;
    std::memcpy(jack_said, text, length);
    jack_said[length] = '\0';
}

// ---- State -------------------------------------------------------------------------

enum class Jack {
    NONE,     // no --jack
    PLAYING,  // the client is active: pulses are placed and handed over
    GONE,     // the server went away: pulses are counted, nothing is played
};

// The main loop's, but for what the callbacks may read once the client is
// active (the client and its ports, the rates: set before, never changed).
static struct {
    Jack state = Jack::NONE;
    bool chosen = false;
    std::string_view port_list;  // in argv, NUL after it
    jack_client_t* client = nullptr;
    jack_port_t* click_port = nullptr;
    jack_port_t* clock_port = nullptr;
    int64_t rate = 0, period_frames = 0, click_frames = 0;
    // The server's clock less the monotonic one, in nanoseconds (jack_get_time
    // is the monotonic clock in microseconds on Linux: this is then within a
    // microsecond of 0, but nothing here counts on it).
    int64_t server_minus_monotonic_ns = 0;
    // The ports connected to, for the line at exit: each a NUL-terminated copy.
    char port_names[16][256];
    int port_count = 0;
    JackClock server_clock;   // the server's frames on the monotonic clock
    JackPlan plan;            // L, and where the tick under way's pulses go
    int32_t tick_gathered = -1;  // the tick whose pulses are gathered; -1 for none
    int64_t pulses_gathered = 0;
    uint64_t pulses = 0;        // heard, ever
    uint64_t not_played = 0;    // the ring was full, or the server had gone
    uint64_t pulses_at_gone = 0;
    bool finished = false;
} out;
static constexpr int PORTS_MOST = int(sizeof out.port_names / sizeof out.port_names[0]);

// Shared with JACK's threads; each field written by one side only.
static struct {
    JackEventRing clicks;         // main loop -> callback: the clicks
    JackEventRing midi_bytes;     // main loop -> callback: the MIDI bytes
    JackReadingRing readings;     // callback -> main loop
    JackRender render;            // the callback's; read by the main loop once it has stopped
    std::atomic<uint64_t> cycles{0};  // the callback's, ever
    std::atomic<uint64_t> xruns{0};
    std::atomic<uint64_t> clicks_played{0};  // the render's count, for the other threads
    std::atomic<uint64_t> clicks_at_shutdown{0};
    std::atomic<bool> server_gone{false};
    char gone_reason[160];  // written before server_gone is set
    int64_t callback_frame = -1;  // the callback's: the last cycle's first frame, counted on
    uint64_t last_reading_us = 0;  // the callback's: when it last handed over a reading
} shared;

static constexpr int64_t START_WAIT_NS = 3000000000;
// What a run that ends by itself gives its last pulses beyond L to be played.
static constexpr int64_t PLAY_OUT_SLACK_NS = 100000000;

// ---- The process callback: never blocks, locks, allocates or waits -------------

static void put_midi(void* buffer, uint32_t offset, uint8_t byte) {
    jack.jack_midi_event_write(buffer, offset, &byte, 1);  // a full buffer drops it
}

extern "C" int process(jack_nframes_t frames, void*) {
    jack_nframes_t first = 0;
    jack_time_t usecs = 0, next_usecs = 0;
    float period_usecs = 0;
    if (jack.jack_get_cycle_times(out.client, &first, &usecs, &next_usecs, &period_usecs) == 0) {
        shared.callback_frame = jack_frame_on(shared.callback_frame, first);
        if (shared.last_reading_us == 0 || usecs - shared.last_reading_us >= JACK_READING_EVERY_US) {
            if (shared.readings.put({shared.callback_frame, usecs})) shared.last_reading_us = usecs;
        }
    } else {
        shared.callback_frame = jack_frame_on(shared.callback_frame, uint32_t(shared.callback_frame + out.period_frames));
    }
    float* audio = static_cast<float*>(jack.jack_port_get_buffer(out.click_port, frames));
    void* midi = jack.jack_port_get_buffer(out.clock_port, frames);
    jack.jack_midi_clear_buffer(midi);
    jack_render(shared.render, shared.clicks, shared.midi_bytes, shared.callback_frame, frames, out.click_frames, audio, put_midi, midi);
    shared.clicks_played.store(shared.render.clicks, std::memory_order_relaxed);
    shared.cycles.fetch_add(1, std::memory_order_release);
    return 0;
}

extern "C" int note_xrun(void*) {
    shared.xruns.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

extern "C" void note_shutdown(jack_status_t, const char* reason, void*) {
    if (reason != nullptr) {
        size_t length = strlen(reason);
        if (length >= sizeof shared.gone_reason) length = sizeof shared.gone_reason - 1;
        std::memcpy(shared.gone_reason, reason, length);
        shared.gone_reason[length] = '\0';
    }
    shared.clicks_at_shutdown.store(shared.clicks_played.load(std::memory_order_relaxed), std::memory_order_relaxed);
    shared.server_gone.store(true, std::memory_order_release);
}

// ---- Messages ------------------------------------------------------------------

static void add_said(const char* said) {
    if (said[0] == '\0') return;
    char shown[sizeof jack_said];
    printable_word(said, shown, sizeof shown);
    message_add(" (JACK said: ");
    message_add(shown);
    message_add(")");
}

[[noreturn]] static void refuse(const char* what, std::string_view port, const char* advice) {
    message_start_option("jack", out.port_list);
    message_add(what);
    if (!port.empty()) {
        char shown[120];
        printable_word(port, shown, sizeof shown);
        message_add(" '");
        message_add(shown);
        message_add("'");
    }
    add_said(jack_said);
    message_add(advice);
    say(message());
    _exit(2);
}

// ---- Checking and opening, before the program runs -----------------------------

void jack_choose(std::string_view ports) {
    if (out.chosen) refuse_second_option("jack", ports, out.port_list);
    out.chosen = true;
    out.port_list = ports;
}

// Opens the client, registers its ports and activates it, every signal
// blocked: the threads libjack starts keep that mask, so that each signal
// still reaches the program's own thread and its wait.
static void open_client() {
    jack.jack_set_error_function(note_what_jack_says);
    jack.jack_set_info_function(note_what_jack_says);
    sigset_t every, before;
    sigfillset(&every);
    pthread_sigmask(SIG_BLOCK, &every, &before);
    jack_status_t status{};
    out.client = jack.jack_client_open(program_name, JackNoStartServer, &status);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    const char* server = getenv("JACK_DEFAULT_SERVER");
    if (out.client == nullptr)
        refuse("cannot reach the JACK server", server != nullptr && server[0] != '\0' ? server : "default",
               (status & JackServerFailed) != 0 || (status & JackFailure) != 0
                   ? "; start one (jackd, or a JACK control program), or name another with "
                     "JACK_DEFAULT_SERVER"
                   : "");
    out.rate = jack.jack_get_sample_rate(out.client);
    out.period_frames = jack.jack_get_buffer_size(out.client);
    out.click_frames = jack_click_frames(out.rate);
    out.click_port = jack.jack_port_register(out.client, "click", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    out.clock_port = jack.jack_port_register(out.client, "clock", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (out.click_port == nullptr || out.clock_port == nullptr)
        refuse("the JACK server refused the ports click and clock", {}, "");
    jack_render_start(shared.render);
    jack_clock_reset(out.server_clock, out.rate);
    jack.jack_set_process_callback(out.client, process, nullptr);
    jack.jack_set_xrun_callback(out.client, note_xrun, nullptr);
    jack.jack_on_info_shutdown(out.client, note_shutdown, nullptr);
    pthread_sigmask(SIG_BLOCK, &every, &before);
    const int activated = jack.jack_activate(out.client);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (activated != 0) refuse("the JACK server did not take the client", {}, "");
}

// Each PORT of the list, to the port of its kind.
static void connect_ports() {
    const char* own_click = jack.jack_port_name(out.click_port);
    const char* own_clock = jack.jack_port_name(out.clock_port);
    std::string_view rest = out.port_list;
    while (!rest.empty()) {
        // Cut by hand: substr can throw, and the program calls nothing that does.
        size_t comma = rest.find(',');
        if (comma == std::string_view::npos) comma = rest.size();
        const std::string_view name(rest.data(), comma);
        rest = comma == rest.size() ? std::string_view{}
                                    : std::string_view(rest.data() + comma + 1, rest.size() - comma - 1);
        if (name.empty()) continue;
        jack_said[0] = '\0';
        if (out.port_count == PORTS_MOST) refuse("more than 16 ports to connect to; the first too many is", name, "");
        if (name.size() >= sizeof out.port_names[0]) refuse("no such JACK port", name, "");
        char* copy = out.port_names[out.port_count];
        std::memcpy(copy, name.data(), name.size());
        copy[name.size()] = '\0';
        jack_port_t* port = jack.jack_port_by_name(out.client, copy);
        if (port == nullptr)
            refuse("no such JACK port", name, "; 'jack_lsp -t' lists the ports and their types");
        const bool input = (jack.jack_port_flags(port) & JackPortIsInput) != 0;
        const char* type = jack.jack_port_type(port);
        const bool audio = type != nullptr && std::strcmp(type, JACK_DEFAULT_AUDIO_TYPE) == 0;
        const bool midi = type != nullptr && std::strcmp(type, JACK_DEFAULT_MIDI_TYPE) == 0;
        if (!input || (!audio && !midi))
            refuse("neither an audio nor a MIDI input port:", name,
                   "; 'jack_lsp -t -p' lists the ports, their types and directions");
        const int error = jack.jack_connect(out.client, audio ? own_click : own_clock, copy);
        if (error != 0 && error != EEXIST) refuse("cannot connect to the JACK port", name, "");
        ++out.port_count;
    }
}

// The server's clock against the monotonic one: the narrowest of a few
// readings taken between two of the monotonic clock.
static void measure_server_clock() {
    int64_t narrowest = -1;
    for (int i = 0; i < 8; ++i) {
        timespec before{}, after{};
        clock_gettime(CLOCK_MONOTONIC, &before);
        const int64_t server_ns = int64_t(jack.jack_get_time()) * 1000;
        clock_gettime(CLOCK_MONOTONIC, &after);
        const int64_t a = int64_t(before.tv_sec) * 1000000000 + before.tv_nsec;
        const int64_t b = int64_t(after.tv_sec) * 1000000000 + after.tv_nsec;
        if (narrowest < 0 || b - a < narrowest) {
            narrowest = b - a;
            out.server_minus_monotonic_ns = server_ns + 500 - (a + b) / 2;  // the microsecond's middle
        }
    }
}

void jack_open() {
    if (!out.chosen) return;
    const char* missing = load_jack();
    if (missing != nullptr) {
        char shown[sizeof jack_said];
        printable_word(missing, shown, sizeof shown);
        message_start_option("jack", out.port_list);
        message_add("cannot load the JACK library (");
        message_add(shown);
        message_add("); it comes with the package libjack-jackd2-0");
        say(message());
        _exit(2);
    }
    open_client();
    connect_ports();
    measure_server_clock();
    jack_said[0] = '\0';
    out.state = Jack::PLAYING;
}

// ---- Placing -----------------------------------------------------------------------

// The server's readings into the line.
static void take_readings() {
    while (const JackReading* reading = shared.readings.peek()) {
        jack_clock_report(out.server_clock, int64_t(reading->usecs) * 1000, reading->frame);
        shared.readings.drop();
    }
}

// An instant since start-up on the server's clock, in nanoseconds.
static int64_t server_ns_at(int64_t ns_since_start) {
    const timespec at = clock_monotonic_at(ns_since_start);
    return int64_t(at.tv_sec) * 1000000000 + at.tv_nsec + out.server_minus_monotonic_ns;
}

static int64_t server_ns(int64_t tick) { return server_ns_at(tick_start_ns(tick)); }

// The server went away: from here on pulses are counted, not played.
static bool still_playing() {
    if (out.state != Jack::PLAYING) return false;
    if (!shared.server_gone.load(std::memory_order_acquire)) return true;
    out.state = Jack::GONE;
    out.pulses_at_gone = shared.clicks_at_shutdown.load(std::memory_order_relaxed);
    out.not_played += uint64_t(out.pulses_gathered);
    out.pulses_gathered = 0;
    return false;
}

// The gathered pulses of their tick, placed and handed over.
static void place_gathered() {
    if (out.pulses_gathered == 0 || !still_playing()) return;
    take_readings();
    const int64_t n = out.pulses_gathered;
    out.pulses_gathered = 0;
    if (!jack_clock_ready(out.server_clock)) {
        out.not_played += uint64_t(n);
        return;
    }
    static JackEvent placed[2 * JACK_TICK_PULSES + 1];
    const int count = jack_place_tick(out.plan, out.server_clock, server_ns(out.tick_gathered),
                                      server_ns(int64_t(out.tick_gathered) + 1), n, placed);
    // All of the tick or none of it: half a burst would be a burst of another size.
    if (JACK_RING_EVENTS - shared.clicks.waiting() < uint32_t(n) ||
        JACK_RING_EVENTS - shared.midi_bytes.waiting() < uint32_t(count - n)) {
        out.not_played += uint64_t(n);
        return;
    }
    for (int i = 0; i < count; ++i) (placed[i].byte == JACK_CLICK ? shared.clicks : shared.midi_bytes).put(placed[i]);
}

void jack_pulse(int32_t tick) {
    if (out.state == Jack::NONE) return;
    ++out.pulses;
    if (!still_playing()) {
        ++out.not_played;
        return;
    }
    if (tick != out.tick_gathered || out.pulses_gathered == JACK_TICK_PULSES) place_gathered();
    out.tick_gathered = tick;
    ++out.pulses_gathered;
}

void jack_pulse_due() {
    if (out.pulses_gathered != 0) place_gathered();
}

void jack_before_wait() {
    if (out.state != Jack::PLAYING) return;
    place_gathered();
    take_readings();
}

static int no_entries(pollfd*, int) { return 0; }
static void nothing_after_wait(pollfd*, int) {}

const WaitSource jack_wait_source{no_entries, nullptr, nothing_after_wait};

// ---- The start -----------------------------------------------------------------

void jack_start() {
    if (out.state != Jack::PLAYING) return;
    jack_plan_start(out.plan, jack_latency_ns(out.period_frames, out.rate), out.click_frames);
    // The server's first cycle: its frames are then known.
    const int64_t until = clock_ns() + START_WAIT_NS;
    while (!jack_clock_ready(out.server_clock) && !shared.server_gone.load() && !signals_noted() &&
           clock_ns() < until) {
        const timespec pause{0, 2000000};
        nanosleep(&pause, nullptr);
        take_readings();
    }
    clock_restart();
}

// ---- The end -------------------------------------------------------------------

// Until the callback has taken everything handed over and two more cycles
// have gone by (the last one's sound and MIDI have gone on), `until` at the
// latest, or the server goes; with `a_signal_ends_it`, or a signal comes.
static void wait_until_played(int64_t until, bool a_signal_ends_it) {
    uint64_t cycles_after = 0;
    while (clock_ns() < until && !shared.server_gone.load(std::memory_order_acquire) &&
           !(a_signal_ends_it && signals_noted())) {
        if (shared.clicks.waiting() == 0 && shared.midi_bytes.waiting() == 0) {
            if (cycles_after == 0) cycles_after = shared.cycles.load(std::memory_order_acquire) + 2;
            if (shared.cycles.load(std::memory_order_acquire) >= cycles_after) return;
        }
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

void jack_play_out() {
    if (!still_playing()) return;
    place_gathered();
    wait_until_played(clock_ns() + out.plan.latency_ns + PLAY_OUT_SLACK_NS, true);
}

// The Stop after the clocks handed over, and the client deactivated once the
// callback has played it, L and two periods at most from now.
static void stop_and_close() {
    place_gathered();
    if (!still_playing()) return;
    take_readings();
    // No Start went out: no clock either, and nothing to stop.
    if (out.plan.started && jack_clock_ready(out.server_clock))
        shared.midi_bytes.put(jack_place_stop(out.plan, jack_clock_frame_at(out.server_clock, server_ns_at(clock_ns()))));
    wait_until_played(clock_ns() + out.plan.latency_ns + 2 * out.period_frames * 1000000000 / out.rate, false);
    if (!still_playing()) return;
    sigset_t every, before;
    sigfillset(&every);
    pthread_sigmask(SIG_BLOCK, &every, &before);
    jack.jack_deactivate(out.client);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

static void add_part(const char*& separator) {
    message_add(separator);
    separator = "; ";
}

void jack_finish() {
    if (out.state == Jack::NONE || out.finished) return;
    out.finished = true;
    stop_and_close();
    const bool gone = out.state == Jack::GONE;
    // After the deactivation (or the server's end) the callback runs no more.
    const uint64_t late = shared.render.late_clicks;
    const uint64_t xrun_count = shared.xruns.load();
    int ports_gone = 0;
    const char* gone_ports[PORTS_MOST];
    for (int i = 0; i < out.port_count && !gone; ++i) {
        if (jack.jack_port_by_name(out.client, out.port_names[i]) == nullptr) gone_ports[ports_gone++] = out.port_names[i];
    }
    if (!gone && late == 0 && out.not_played == 0 && ports_gone == 0 && xrun_count == 0) return;
    message_start_option("jack", out.port_list);
    const char* separator = "";
    if (gone) {
        add_part(separator);
        message_add("the JACK server went away after pulse ");
        message_add_number(out.pulses_at_gone);
        message_add(" of ");
        message_add_number(out.pulses);
        add_said(shared.gone_reason);
    }
    if (xrun_count > 0 || late > 0) {
        add_part(separator);
        message_add_number(late);
        message_add(" of ");
        message_add_number(out.pulses);
        message_add(late == 1 ? " pulse was" : " pulses were");
        message_add(" played late (the server had ");
        message_add_number(xrun_count);
        message_add(xrun_count == 1 ? " xrun)" : " xruns)");
    }
    const uint64_t unplayed = gone ? out.pulses - out.pulses_at_gone : out.not_played;
    if (!gone && unplayed > 0) {
        add_part(separator);
        message_add_number(unplayed);
        message_add(" of ");
        message_add_number(out.pulses);
        message_add(unplayed == 1 ? " pulse was not played" : " pulses were not played");
    }
    for (int i = 0; i < ports_gone; ++i) {
        add_part(separator);
        char shown[120];
        printable_word(gone_ports[i], shown, sizeof shown);
        message_add("the port '");
        message_add(shown);
        message_add("' went away");
    }
    say_without_waiting(message());
}

// What --click sounds like and what it costs, for one binary, into a sound
// server of the probe's own (tests/e2e/sound_server.hpp: PulseAudio, a null
// sink at 48 kHz, one channel, parec on its monitor, its arrivals setting the
// recording against the monotonic clock):
//   - at 1.0 over SECONDS: the error of each interval between clicks against
//     18 ticks (0.988657 s), median, p99 and max, by the recording's own
//     clock as its arrivals set it against the monotonic one;
//   - the same intervals for a loop that plays a click after a relative
//     sleep (click_sleep_loop), and how far it has drifted by the end;
//   - L, as the program settles it from the largest delay that the device
//     reports when it is set up and fed as the program does;
//   - CPU (share of one core, every thread) and wake-ups a second (the
//     program's own thread; every thread, the sound server's client among
//     them) at 1.0 and at 1000.1, with --click and without.
//   - at 1.0 and at 1000.1 over SECONDS: how far each click is heard from its
//     place, its tick's start (from --pulses) plus L, on the monotonic clock
//     (the recording's instants from its arrivals; the constant part, the
//     recorder's own latency, taken out by the median): median, p99, max,
//     from the first click to the last;
// Figures only; nothing here passes or fails.
//
// Usage: click_probe BINARY SLEEP_LOOP [SECONDS [CPU_SECONDS]]   (60 and 10 by default)
#include <alsa/asoundlib.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pty_terminal.hpp"
#include "sound_server.hpp"

namespace {

constexpr int DEADLINE_MS = 10000;
constexpr double EIGHTEEN_TICKS_S = 18 * 65536.0 / 1193182.0;
const std::string SPEED_LABEL = "Скорость работы: ";

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = size_t(p * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// CPU seconds and voluntary context switches (the times it went to sleep,
// so its wake-ups), of the process's own thread and of all its threads.
struct Usage {
    double cpu_seconds = 0;
    long main_wake_ups = 0, all_wake_ups = 0;
};

long switches_in(const std::string& status_path) {
    std::ifstream status(status_path);
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
    return 0;
}

Usage usage_of(pid_t pid) {
    Usage usage;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(dir.c_str());
    if (tasks == nullptr) return usage;
    for (dirent* task; (task = readdir(tasks)) != nullptr;) {
        if (task->d_name[0] == '.') continue;
        const std::string path = dir + "/" + task->d_name;
        std::ifstream sched(path + "/schedstat");
        double runtime_ns = 0;
        if (sched >> runtime_ns) usage.cpu_seconds += runtime_ns / 1e9;
        const long switches = switches_in(path + "/status");
        usage.all_wake_ups += switches;
        if (std::to_string(pid) == task->d_name) usage.main_wake_ups = switches;
    }
    closedir(tasks);
    return usage;
}

bool at_rest(const PtyTerminal& t, const char* speed_field) {
    return row_text(t, 2) == SPEED_LABEL + speed_field + " тактов в секунду" &&
           cursor_column(t) == 1 && cursor_row(t) == 3;
}

// The intervals between the sounds' starts, in seconds by the monotonic clock.
std::vector<double> intervals(const std::vector<Sound>& sounds, double rate) {
    std::vector<double> seconds;
    for (size_t i = 1; i < sounds.size(); ++i)
        seconds.push_back(double(sounds[i].start - sounds[i - 1].start) / rate);
    return seconds;
}

void print_errors(const char* what, const std::vector<double>& seconds, size_t clicks) {
    std::vector<double> ms;
    for (double s : seconds) ms.push_back(std::abs(s - EIGHTEEN_TICKS_S) * 1e3);
    std::printf(
        "  %-44s %3zu clicks, interval error against 18 ticks: median %.3f ms,"
        " p99 %.3f ms, max %.3f ms\n",
        what, clicks, percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0));
}

// Each pulse's tick start, in seconds since tick 0, from the stream's lines.
std::vector<double> line_seconds(const std::string& path) {
    std::ifstream file(path);
    std::vector<double> seconds;
    long number = 0;
    for (double at; file >> number >> at;) seconds.push_back(at);
    return seconds;
}

// The monotonic instant of each sample, as a line through the recording's
// arrivals (least squares) from `from_ns` to `to_ns`: ns = a + b * sample.
struct SampleClock {
    double a = 0, b = 0;
    double at(double sample) const { return a + b * sample; }
};

SampleClock sample_clock(const Recording& r, int64_t from_ns, int64_t to_ns) {
    std::vector<std::pair<double, double>> points;  // sample, ns
    for (const Recording::Arrival& arrival : r.arrivals)
        if (arrival.ns >= from_ns && arrival.ns <= to_ns)
            points.push_back({double(arrival.samples), double(arrival.ns - from_ns)});
    SampleClock c;
    if (points.size() < 2) return c;
    double mx = 0, my = 0;
    for (const auto& p : points) mx += p.first, my += p.second;
    mx /= double(points.size()), my /= double(points.size());
    double sxx = 0, sxy = 0;
    for (const auto& p : points) {
        sxx += (p.first - mx) * (p.first - mx);
        sxy += (p.first - mx) * (p.second - my);
    }
    c.b = sxy / sxx;
    c.a = my - c.b * mx + double(from_ns);
    return c;
}

// Each sound's start (one a pulse at 1.0, one a tick at 1000.1) against its
// tick's start, `ticks` one for each sound: the spread about the median, in ms.
void print_placement(const char* what, const Recording& r, const std::vector<Sound>& sounds,
                     const std::vector<double>& pulse_seconds,
                     int64_t from_ns, int64_t to_ns) {
    const std::vector<double>& ticks = pulse_seconds;
    if (sounds.size() != ticks.size()) {
        std::printf("  %-44s %zu sounds for %zu ticks with pulses: no placement figure\n", what,
                    sounds.size(), ticks.size());
        return;
    }
    const SampleClock clock = sample_clock(r, from_ns, to_ns);
    std::vector<double> offsets;
    for (size_t i = 0; i < sounds.size(); ++i)
        offsets.push_back(clock.at(double(sounds[i].start)) - ticks[i] * 1e9);
    const double median = percentile(offsets, 0.5);
    // CLICK_PROBE_OFFSETS=PATH: each sound's tick start and its offset, for a plot.
    if (const char* dump = std::getenv("CLICK_PROBE_OFFSETS")) {
        std::ofstream out(std::string(dump) + "." + what[18]);
        for (size_t i = 0; i < offsets.size(); ++i)
            out << ticks[i] << " " << (offsets[i] - median) / 1e6 << "\n";
    }
    std::vector<double> ms;
    for (double o : offsets) ms.push_back(std::abs(o - median) / 1e6);
    std::printf(
        "  %-44s %3zu sounds, heard off their places: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
        what, sounds.size(), percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0));
}

// ---- The device's delay ------------------------------------------------------------

// The largest delay (frames handed over but not yet heard) that ALSA's pulse
// device reports in its first second when it is set up and fed as the
// program sets up and feeds it: 48 kHz, one channel, a buffer of 40 ms asked
// for in periods of 20 ms, started full, filled each time it asks. The
// program settles L from it: 50 ms, or the delay plus 5 ms when more.
double device_delay_ms() {
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "pulse", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return -1;
    snd_pcm_hw_params_t* hardware;
    snd_pcm_hw_params_malloc(&hardware);
    snd_pcm_hw_params_any(pcm, hardware);
    snd_pcm_hw_params_set_access(pcm, hardware, SND_PCM_ACCESS_RW_INTERLEAVED);
    snd_pcm_hw_params_set_format(pcm, hardware, SND_PCM_FORMAT_S16);
    snd_pcm_hw_params_set_channels(pcm, hardware, 1);
    snd_pcm_hw_params_set_rate(pcm, hardware, 48000, 0);
    unsigned buffer_us = 40000, period_us = 20000;
    snd_pcm_hw_params_set_buffer_time_near(pcm, hardware, &buffer_us, nullptr);
    snd_pcm_hw_params_set_period_time_near(pcm, hardware, &period_us, nullptr);
    snd_pcm_hw_params(pcm, hardware);
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_hw_params_get_buffer_size(hardware, &buffer);
    snd_pcm_hw_params_free(hardware);
    snd_pcm_sw_params_t* software;
    snd_pcm_sw_params_malloc(&software);
    snd_pcm_sw_params_current(pcm, software);
    snd_pcm_sw_params_set_start_threshold(pcm, software, buffer);
    snd_pcm_sw_params(pcm, software);
    snd_pcm_sw_params_free(software);
    static int16_t silence[4800];
    pollfd entries[4];
    const int count = snd_pcm_poll_descriptors(pcm, entries, 4);
    snd_pcm_sframes_t largest = 0;
    const int64_t start = monotonic_ns();
    while (monotonic_ns() - start < 1000000000) {
        const snd_pcm_sframes_t room = snd_pcm_avail_update(pcm);
        if (room < 0) snd_pcm_recover(pcm, int(room), 1);
        if (room > 0)
            snd_pcm_writei(pcm, silence,
                           snd_pcm_uframes_t(std::min<snd_pcm_sframes_t>(room, 4800)));
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_state(pcm) == SND_PCM_STATE_RUNNING && snd_pcm_delay(pcm, &delay) == 0)
            largest = std::max(largest, delay);
        poll(entries, nfds_t(count), 100);
    }
    snd_pcm_close(pcm);
    return double(largest) * 1000.0 / 48000.0;
}

// ---- The runs ----------------------------------------------------------------------

// Pumps the terminal, and reads the recording the moment it has something.
void run_for(PtyTerminal* t, Recording& recording, double seconds) {
    const int64_t start = monotonic_ns();
    while (double(monotonic_ns() - start) / 1e9 < seconds) {
        pollfd fds[2] = {{t != nullptr ? t->master : -1, POLLIN, 0}, {recording.fd, POLLIN, 0}};
        poll(fds, 2, 2);
        if (fds[1].revents) recording.take();
        if (t != nullptr) pty_pump(*t, 0);
    }
}

void program_at(SoundServer& server, const std::string& binary, const char* speed,
                double seconds) {
    if (!server.start_recording()) {
        std::printf("  the recording did not start\n");
        return;
    }
    const std::string pulses = server.dir + "/pulses.txt";
    PtyTerminal t;
    const int64_t started = monotonic_ns();
    if (!pty_start(t, binary,
                   {"--click=pulse", "--pulses=" + pulses, std::string("--speed=") + speed}))
        return;
    const std::string field = std::string(speed).size() < 6 ? " " + std::string(speed) : speed;
    wait_for(
        t, [&] { return at_rest(t, field.c_str()); }, DEADLINE_MS);
    run_for(&t, server.recording, seconds + 0.5);
    send_key(t, VTERM_KEY_ESCAPE);
    const int64_t ended = monotonic_ns();
    wait_for_exit(t, DEADLINE_MS);
    pty_stop(t);
    server.stop_recording();

    const Recording& r = server.recording;
    const double rate = r.rate(started + 1000000000, ended);
    std::vector<Sound> sounds = sounds_in(r.samples());
    std::vector<double> ticks = line_seconds(pulses);
    // The last, which Esc may have cut, and the pulses after it.
    if (!sounds.empty()) sounds.pop_back();
    const std::string label = std::string("--click=pulse at ") + speed + ":";
    if (std::string(speed) == "1.0") {
        print_errors(label.c_str(), intervals(sounds, rate), sounds.size());
        std::printf("    (the recording ran at %.2f samples a second by the monotonic clock)\n",
                    rate);
    }
    // The ticks of the sounds kept: after the last, at most the few whose
    // places came after Esc.
    std::vector<double> tick_starts;
    for (double s : ticks)
        if (tick_starts.empty() || s != tick_starts.back()) tick_starts.push_back(s);
    if (tick_starts.size() >= sounds.size() && tick_starts.size() <= sounds.size() + 3)
        tick_starts.resize(sounds.size());
    print_placement(label.c_str(), r, sounds, tick_starts, started + 1000000000, ended);
}

void sleep_loop(SoundServer& server, const std::string& loop, double seconds) {
    if (!server.start_recording()) return;
    const int64_t started = monotonic_ns();
    pid_t pid = spawn({loop, "pulse"}, -1, server.log());
    run_for(nullptr, server.recording, seconds + 0.5);
    const int64_t ended = monotonic_ns();
    end_process(pid, SIGTERM);
    server.stop_recording();
    const double rate = server.recording.rate(started + 1000000000, ended);
    const std::vector<Sound> sounds = sounds_in(server.recording.samples());
    const std::vector<double> seconds_between = intervals(sounds, rate);
    print_errors("a click after each relative sleep:", seconds_between, sounds.size());
    double drift = 0;
    for (double s : seconds_between) drift += s - EIGHTEEN_TICKS_S;
    std::printf("    behind the grid by %.1f ms after %zu intervals\n", drift * 1e3,
                seconds_between.size());
}

struct Cost {
    double cpu_percent = 0, main_wake_ups = 0, all_wake_ups = 0;
};

Cost cost(SoundServer& server, const std::string& binary, bool click, const char* speed,
          double seconds) {
    Cost c;
    std::vector<std::string> arguments{std::string("--speed=") + speed};
    if (click) arguments.push_back("--click=pulse");
    PtyTerminal t;
    if (!pty_start(t, binary, arguments)) return c;
    const std::string field = std::string(speed).size() < 6 ? " " + std::string(speed) : speed;
    wait_for(
        t, [&] { return at_rest(t, field.c_str()); }, DEADLINE_MS);
    run_for(&t, server.recording, 2.0);
    const Usage before = usage_of(t.pid);
    const int64_t start = monotonic_ns();
    run_for(&t, server.recording, seconds);
    const Usage after = usage_of(t.pid);
    const double elapsed = double(monotonic_ns() - start) / 1e9;
    send_key(t, VTERM_KEY_ESCAPE);
    wait_for_exit(t, DEADLINE_MS);
    pty_stop(t);
    c.cpu_percent = 100.0 * (after.cpu_seconds - before.cpu_seconds) / elapsed;
    c.main_wake_ups = double(after.main_wake_ups - before.main_wake_ups) / elapsed;
    c.all_wake_ups = double(after.all_wake_ups - before.all_wake_ups) / elapsed;
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: click_probe BINARY SLEEP_LOOP [SECONDS [CPU_SECONDS]]\n");
        return 2;
    }
    const std::string binary = argv[1], loop = argv[2];
    const double seconds = argc > 3 ? std::atof(argv[3]) : 60;
    const double cpu_seconds = argc > 4 ? std::atof(argv[4]) : 10;
    const std::string name = binary.substr(binary.find_last_of('/') + 1);
    SoundServer server;
    if (!server.start()) {
        std::fprintf(stderr, "click_probe: pulseaudio did not start\n");
        return 1;
    }
    std::printf(
        "%s, into PulseAudio's null sink (no other stream) through ALSA's pulse device, %.0f s"
        " at each speed:\n",
        name.c_str(), seconds);
    program_at(server, binary, "1.0", seconds);
    program_at(server, binary, "1000.1", seconds);
    sleep_loop(server, loop, seconds);
    // As for the clicks: the recorder, whose small fragments set the sink's
    // own latency, and no other stream.
    server.start_recording();
    const double delay_ms = device_delay_ms();
    server.stop_recording();
    const double latency_ms = std::max(50.0, std::ceil(delay_ms + 5.0));
    std::printf(
        "  L: %.0f ms (the device's largest delay in its first second, %.2f ms, plus 5 ms,"
        " and never below 50 ms)\n",
        latency_ms, delay_ms);

    std::printf("  CPU and wake-ups a second (its own thread / all threads), %.0f s each:\n",
                cpu_seconds);
    for (const char* speed : {"1.0", "1000.1"}) {
        const Cost without = cost(server, binary, false, speed, cpu_seconds);
        const Cost with = cost(server, binary, true, speed, cpu_seconds);
        std::printf(
            "    %-7s without --click: CPU %6.3f %%, %6.1f / %6.1f;"
            "   with --click: CPU %6.3f %%, %6.1f / %6.1f\n",
            speed, without.cpu_percent, without.main_wake_ups, without.all_wake_ups,
            with.cpu_percent, with.main_wake_ups, with.all_wake_ups);
    }
    return 0;
}

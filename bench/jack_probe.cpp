// What --jack places where and what it costs, for one binary, through a
// JACK server of the probe's own (tests/e2e/jack_server.hpp: jackd2's dummy
// backend at 48 kHz, 1024-frame periods, the tests' recorder on rec:in and
// rec:midi, every sound and MIDI byte at its frame):
//   - at 1.0 and at 1000.1 over SECONDS: the error of each interval between
//     clicks (each tick's first at 1000.1) against the tick grid in the
//     server's frames (its rate measured from the recorder's readings of its
//     cycles), median, p99 and max in frames;
//   - the same for jack_floor, a client that places each click at the frame
//     the grid gives inside its own callback, with nothing handed over;
//   - CPU (share of one core, every thread) and wake-ups a second (the
//     program's own thread; every thread, libjack's among them) at 1.0 and at
//     1000.1, with --jack and without, CPU_SECONDS each.
//   - with "soak MINUTES" instead: only the program at 1.0 for MINUTES (10 by
//     default), the interval errors and how far each click lies from the
//     grid through the server's frames (from the first click): the drift of
//     a long run.
// Figures only; nothing here passes or fails.
//
// Usage: jack_probe BINARY FLOOR [SECONDS [CPU_SECONDS]]   (60 and 10 by default)
//        jack_probe BINARY FLOOR soak [MINUTES]
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "jack_server.hpp"
#include "pty_terminal.hpp"

namespace {

constexpr int DEADLINE_MS = 10000;
constexpr double TICK_S = 65536.0 / 1193182.0;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = size_t(p * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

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

void pump(PtyTerminal& t, JackServer& server, double seconds) {
    const int64_t until = monotonic_ns() + int64_t(seconds * 1e9);
    while (monotonic_ns() < until) {
        pty_pump(t, 20);
        server.take();
    }
}

// The interval errors in frames, between the first sounds of ticks `ticks` apart.
void print_errors(const char* what, const JackServer& server, int64_t ticks) {
    const std::vector<HeardSound> sounds = server.sounds();
    const double tick_frames = server.measured_rate() * TICK_S;
    std::vector<double> errors;
    for (size_t i = 1; i < sounds.size(); ++i) {
        // Sounds at other distances (a tick missed) are counted in their ticks.
        const double distance = double(sounds[i].frame - sounds[i - 1].frame);
        const double in_ticks = std::round(distance / tick_frames / double(ticks)) * double(ticks);
        errors.push_back(std::fabs(distance - in_ticks * tick_frames));
    }
    std::printf("  %-34s %7.2f / %5.2f / %5.2f frames over %zu intervals (server at %.3f Hz)\n", what,
                percentile(errors, 0.5), percentile(errors, 0.99), percentile(errors, 1.0), errors.size(),
                server.measured_rate());
}

bool restart_recorder(JackServer& server) {
    server.stop_recorder();
    server.recorded.clear();
    return server.start_recorder();
}

void program_errors(JackServer& server, const std::string& binary, const char* speed, int64_t ticks,
                    double seconds) {
    if (!restart_recorder(server)) return;
    PtyTerminal t;
    if (!pty_start(t, binary, {"--jack=rec:in,rec:midi", std::string("--speed=") + speed})) return;
    pump(t, server, seconds);
    send_key(t, VTERM_KEY_ESCAPE);
    wait_for_exit(t, DEADLINE_MS);
    pty_stop(t);
    server.stop_recorder();
    print_errors((std::string("--jack at ") + speed + ":").c_str(), server, ticks);
}

void floor_errors(JackServer& server, const std::string& floor, int burst, int64_t ticks, double seconds) {
    if (!restart_recorder(server)) return;
    const pid_t pid = fork();
    if (pid == 0) {
        execl(floor.c_str(), floor.c_str(), std::to_string(burst).c_str(),
              std::to_string(int(seconds)).c_str(), nullptr);
        _exit(127);
    }
    const int64_t until = monotonic_ns() + int64_t((seconds + 3) * 1e9);
    while (monotonic_ns() < until && waitpid(pid, nullptr, WNOHANG) != pid) {
        server.take();
        usleep(10000);
    }
    server.stop_recorder();
    print_errors(burst == 0 ? "the floor at 1.0:" : "the floor at 1000.1:", server, ticks);
}

// Each click's distance from the grid, through the server's own frames, from the first click.
void print_drift(const JackServer& server, int64_t ticks) {
    const std::vector<HeardSound> sounds = server.sounds();
    if (sounds.empty()) return;
    const double first_us = server.usecs_at(double(sounds[0].frame));
    std::vector<double> errors;
    for (const HeardSound& s : sounds) {
        const double k = std::round((server.usecs_at(double(s.frame)) - first_us) / (TICK_S * 1e6) / double(ticks)) *
                         double(ticks);
        errors.push_back(std::fabs(double(s.frame) - server.frame_at(first_us + k * TICK_S * 1e6)));
    }
    std::printf("  %-34s %7.2f / %5.2f / %5.2f frames over %zu clicks\n", "each click off the grid:",
                percentile(errors, 0.5), percentile(errors, 0.99), percentile(errors, 1.0), errors.size());
}

struct Cost {
    double cpu_percent = 0, main_wake_ups = 0, all_wake_ups = 0;
};

Cost cost(JackServer& server, const std::string& binary, bool jack, const char* speed, double seconds) {
    Cost c;
    std::vector<std::string> arguments{std::string("--speed=") + speed};
    if (jack) arguments.push_back("--jack");
    PtyTerminal t;
    if (!pty_start(t, binary, arguments)) return c;
    pump(t, server, 2.0);
    const Usage before = usage_of(t.pid);
    const int64_t start = monotonic_ns();
    pump(t, server, seconds);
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
        std::fprintf(stderr, "usage: jack_probe BINARY FLOOR [SECONDS [CPU_SECONDS]]\n");
        return 2;
    }
    const std::string binary = argv[1], floor = argv[2];
    const double seconds = argc > 3 && std::string(argv[3]) != "soak" ? std::atof(argv[3]) : 60;
    const double cpu_seconds = argc > 4 ? std::atof(argv[4]) : 10;
    const bool soak = std::string(argc > 3 ? argv[3] : "") == "soak";
    JackServer server;
    if (!server.start() || !server.start_recorder()) {
        std::fprintf(stderr, "jack_probe: jackd did not start (jackd2 installed?)\n");
        return 1;
    }
    std::printf("%s, interval errors against the tick grid, median / p99 / max:\n",
                binary.substr(binary.find_last_of('/') + 1).c_str());
    if (soak) {
        const double minutes = argc > 4 ? std::atof(argv[4]) : 10;
        program_errors(server, binary, "1.0", 18, minutes * 60);
        print_drift(server, 18);
        return 0;
    }
    program_errors(server, binary, "1.0", 18, seconds);
    print_drift(server, 18);
    floor_errors(server, floor, 0, 18, seconds);
    program_errors(server, binary, "1000.1", 1, seconds);
    floor_errors(server, floor, 56, 1, seconds);
    for (const char* speed : {"1.0", "1000.1"}) {
        const Cost without = cost(server, binary, false, speed, cpu_seconds);
        const Cost with = cost(server, binary, true, speed, cpu_seconds);
        std::printf("  at %-6s CPU %.3f %% with --jack, %.3f %% without; wake-ups a second, the program's thread "
                    "(all threads): %.1f (%.1f) with, %.1f (%.1f) without\n",
                    speed, with.cpu_percent, without.cpu_percent, with.main_wake_ups, with.all_wake_ups,
                    without.main_wake_ups, without.all_wake_ups);
    }
    return 0;
}

// Runs one binary at speed 1.0 on terminals of many sizes at once, from 1x1
// to 500x200, and prints for each what it costs while it idles between
// pulses: CPU as a share of one core, how often it woke, the bytes it wrote
// to the terminal and how many of them changed nothing the terminal shows.
// Afterwards each terminal is made 80x25 and the pulse count read from it,
// against the ideal, to show that the generator ran meanwhile. Beside them a
// process that does nothing but sleep until each tick edge shows the floor
// of this machine: what 18.2 wake-ups a second cost however little is done.
// Figures only; nothing here passes or fails.
//
// Usage: window_idle BINARY [SECONDS]   (10 s by default)
#include "pty_terminal.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double TICKS_PER_SECOND = 1193182.0 / 65536.0;
constexpr int DEADLINE_MS = 10000;
const std::string COUNT_LABEL = "Такт: ";

struct Size {
    int columns, rows;
};

// The sizes people have (tiny panes, the PC's, one off it either way, large
// windows) and a few more drawn at random, always the same ones.
std::vector<Size> sizes_to_measure() {
    std::vector<Size> sizes = {{1, 1},   {2, 1},   {1, 2},     {80, 1},   {80, 2},
                               {20, 3},  {38, 3},  {40, 3},    {19, 4},   {79, 24},
                               {80, 24}, {80, 25}, {81, 25},   {80, 26},  {132, 43},
                               {1, 200}, {500, 1}, {300, 100}, {500, 200}};
    std::mt19937 random(2024);
    for (int i = 0; i < 5; ++i) {
        sizes.push_back({std::uniform_int_distribution<int>(1, 500)(random),
                         std::uniform_int_distribution<int>(1, 200)(random)});
    }
    return sizes;
}

// CPU time of a process so far, from the scheduler's nanosecond figure, and
// how often it has gone to sleep of its own accord.
struct Usage {
    double cpu_seconds = 0;
    long sleeps = 0;
};

Usage usage_of(pid_t pid) {
    Usage usage;
    std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
    double runtime_ns = 0;
    if (sched >> runtime_ns) usage.cpu_seconds = runtime_ns / 1e9;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        const std::string key = "voluntary_ctxt_switches:";
        if (line.compare(0, key.size(), key) == 0)
            usage.sleeps = std::atol(line.c_str() + key.size());
    }
    return usage;
}

std::string window_text(const PtyTerminal& t) {
    int rows = 0, columns = 0;
    vterm_get_size(t.vt, &rows, &columns);
    std::string text;
    for (int row = 1; row <= rows; ++row) text += row_text(t, row) + "\n";
    return text;
}

struct Subject {
    Size size{};
    PtyTerminal t;
    Usage before, after;
    uint64_t bytes = 0;       // written to the terminal while measured
    uint64_t idle_bytes = 0;  // in bursts that left what the terminal shows as it was
    uint64_t burst_bytes = 0;
    int64_t last_output_ns = 0;
    std::string before_burst, last_text;
    int64_t started_ns = 0;
    int64_t count_read_ns = 0;
    int count_after = -1;

    // Output is grouped into bursts with 20 ms of silence between them.
    void end_burst() {
        if (burst_bytes > 0 && last_text == before_burst) idle_bytes += burst_bytes;
        before_burst = last_text;
        burst_bytes = 0;
    }

    void start_recording() {
        before_burst = last_text = window_text(t);
        t.on_output = [this](const char*, size_t length) {
            const int64_t now = monotonic_ns();
            if (now - last_output_ns > 20000000) end_burst();
            bytes += length;
            burst_bytes += length;
            last_output_ns = now;
            last_text = window_text(t);
        };
    }

    void stop_recording() {
        end_burst();
        t.on_output = nullptr;
    }
};

// The program's pass is over and it waits: the count row's start is shown
// and the cursor rests below the status, or at the window's nearest cell.
bool at_rest(const PtyTerminal& t, Size size) {
    const std::string row = row_text(t, 1);
    size_t prefix = 0;
    for (int shown = 0; shown < size.columns && prefix < COUNT_LABEL.size(); ++shown) {
        ++prefix;
        while (prefix < COUNT_LABEL.size() && (COUNT_LABEL[prefix] & 0xC0) == 0x80) ++prefix;
    }
    std::string label = COUNT_LABEL.substr(0, prefix);
    label.erase(label.find_last_not_of(' ') + 1);
    return row.compare(0, label.size(), label) == 0 && cursor_column(t) == 1 &&
           cursor_row(t) == std::min(3, size.rows);
}

// The pulse count when row 1 shows the whole count row "Такт: N.".
bool whole_count(const PtyTerminal& t, int* count) {
    const std::string row = row_text(t, 1);
    if (row.compare(0, COUNT_LABEL.size(), COUNT_LABEL) != 0) return false;
    char* end = nullptr;
    const long value = std::strtol(row.c_str() + COUNT_LABEL.size(), &end, 10);
    if (end == row.c_str() + COUNT_LABEL.size() || std::string(end) != ".") return false;
    *count = int(value);
    return true;
}

// A child that sleeps until each tick edge (about 18.2 a second) and does
// nothing else, until its pipe is closed.
pid_t start_floor(int* pipe_to_child) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid != 0) {
        close(fds[0]);
        *pipe_to_child = fds[1];
        return pid;
    }
    close(fds[1]);
    const int64_t tick_ns = 54925438;  // 65536 / 1193182 s
    const int64_t start = monotonic_ns();
    for (int64_t edge = start + tick_ns;; edge += tick_ns) {
        const int64_t rest = edge - monotonic_ns();
        timespec limit{time_t(rest > 0 ? rest / 1000000000 : 0),
                       long(rest > 0 ? rest % 1000000000 : 0)};
        pollfd wake{fds[0], POLLIN, 0};
        if (ppoll(&wake, 1, &limit, nullptr) > 0) _exit(0);
    }
}

void pump_all(std::vector<std::unique_ptr<Subject>>& subjects, int ms) {
    const int64_t end = monotonic_ns() + int64_t{ms} * 1000000;
    do {
        for (auto& s : subjects) pty_pump(s->t, 0);
        usleep(2000);
    } while (monotonic_ns() < end);
}

bool wait_all(std::vector<std::unique_ptr<Subject>>& subjects, bool (*done)(const Subject&)) {
    const int64_t end = monotonic_ns() + int64_t{DEADLINE_MS} * 1000000;
    for (;;) {
        bool all = true;
        for (auto& s : subjects) all = all && done(*s);
        if (all) return true;
        if (monotonic_ns() > end) return false;
        pump_all(subjects, 5);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s BINARY [SECONDS]\n", argv[0]);
        return 2;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
    std::vector<std::unique_ptr<Subject>> subjects;
    for (Size size : sizes_to_measure()) {
        auto s = std::make_unique<Subject>();
        s->size = size;
        PtyOptions options;
        options.columns = size.columns;
        options.rows = size.rows;
        s->started_ns = monotonic_ns();
        if (!pty_start(s->t, argv[1], {}, options)) {
            std::perror("pty_start");
            return 1;
        }
        subjects.push_back(std::move(s));
    }
    std::printf("== %s at speed 1.0, %zu terminals at once, %.0f s\n", argv[1], subjects.size(),
                seconds);
    if (!wait_all(subjects, [](const Subject& s) { return at_rest(s.t, s.size); })) {
        for (auto& s : subjects)
            if (!at_rest(s->t, s->size))
                std::printf("%dx%d did not come to rest:\n%s", s->size.columns, s->size.rows,
                            screen_dump(s->t).c_str());
        return 1;
    }
    pump_all(subjects, 200);

    int floor_pipe = -1;
    const pid_t floor = start_floor(&floor_pipe);
    pump_all(subjects, 200);
    const int64_t start = monotonic_ns();
    const Usage floor_before = usage_of(floor);
    for (auto& s : subjects) {
        s->before = usage_of(s->t.pid);
        s->start_recording();
    }
    pump_all(subjects, int(seconds * 1000));
    const double elapsed = double(monotonic_ns() - start) / 1e9;
    for (auto& s : subjects) {
        s->after = usage_of(s->t.pid);
        s->stop_recording();
    }
    const Usage floor_after = usage_of(floor);
    close(floor_pipe);
    waitpid(floor, nullptr, 0);

    // The count, read through a whole screen once the program has repainted it.
    for (auto& s : subjects) resize(s->t, 25, 80);
    wait_all(subjects, [](const Subject& s) {
        int count;
        return whole_count(s.t, &count) && at_rest(s.t, {80, 25});
    });
    for (auto& s : subjects) {
        s->count_read_ns = monotonic_ns();
        whole_count(s->t, &s->count_after);
    }

    std::printf("  %-9s %9s %9s %10s %15s %13s\n", "size", "CPU %", "sleeps/s", "bytes/s",
                "bytes changing", "count after");
    std::printf("  %-9s %9s %9s %10s %15s %13s\n", "", "", "", "", "nothing shown", "(ideal)");
    double worst = 0;
    for (auto& s : subjects) {
        const double cpu = 100.0 * (s->after.cpu_seconds - s->before.cpu_seconds) / elapsed;
        worst = std::max(worst, cpu);
        char size[16], count[32];
        std::snprintf(size, sizeof size, "%dx%d", s->size.columns, s->size.rows);
        std::snprintf(count, sizeof count, "%d (%.1f)", s->count_after,
                      double(s->count_read_ns - s->started_ns) / 1e9 * TICKS_PER_SECOND / 18.0);
        std::printf("  %-9s %9.4f %9.1f %10.1f %15llu %13s\n", size, cpu,
                    double(s->after.sleeps - s->before.sleeps) / elapsed,
                    double(s->bytes) / elapsed, static_cast<unsigned long long>(s->idle_bytes),
                    count);
    }
    std::printf("  worst: %.4f %% of one core (target < 0.1 %%)\n", worst);
    std::printf(
        "  floor, a process that only sleeps until each tick edge: %.4f %%, %.1f sleeps/s\n",
        100.0 * (floor_after.cpu_seconds - floor_before.cpu_seconds) / elapsed,
        double(floor_after.sleeps - floor_before.sleeps) / elapsed);

    for (auto& s : subjects) send_key(s->t, VTERM_KEY_ESCAPE);
    wait_all(subjects, [](const Subject& s) { return s.t.exited; });
    for (auto& s : subjects) pty_stop(s->t);
    return 0;
}

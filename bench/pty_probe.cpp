// Runs one binary on a pseudo-terminal read by a terminal emulator and prints
// what it costs and how well it keeps time:
//   - at speed 1.0: CPU as a share of one core, and the bytes it writes to the
//     terminal, told apart into pulse redraws and anything between pulses;
//   - the time from writing a speed key to the pty until the new speed is on
//     the screen, at 1.0 (the program idles between ticks) and at 1000.1
//     (it runs bursts);
//   - at 1000.1: the pulse rate read from the screen against the ideal
//     56 pulses a tick, and CPU.
// Figures only; nothing here passes or fails.
//
// Usage: pty_probe BINARY [SECONDS]   (SECONDS per measured stretch, 10 by default)
#include "pty_terminal.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr double TICKS_PER_SECOND = 1193182.0 / 65536.0;
constexpr int DEADLINE_MS = 10000;
const std::string COUNT_LABEL = "Такт: ";
const std::string SPEED_LABEL = "Скорость работы: ";

double seconds_since(int64_t start_ns) { return static_cast<double>(monotonic_ns() - start_ns) / 1e9; }

// CPU time of a process so far, in seconds: utime + stime from /proc/PID/stat,
// and the scheduler's nanosecond figure from /proc/PID/schedstat.
struct CpuTime {
    double stat_seconds = 0;
    double sched_seconds = 0;
};

CpuTime cpu_time(pid_t pid) {
    CpuTime cpu;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t after_name = line.rfind(')');
    if (after_name != std::string::npos) {
        std::istringstream fields(line.substr(after_name + 2));
        std::vector<std::string> f;
        for (std::string field; fields >> field;) f.push_back(field);
        if (f.size() > 12) {  // f[0] is field 3 (state): utime is field 14, stime 15
            double clock_ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
            cpu.stat_seconds = (std::stod(f[11]) + std::stod(f[12])) / clock_ticks;
        }
    }
    std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
    double runtime_ns = 0;
    if (sched >> runtime_ns) cpu.sched_seconds = runtime_ns / 1e9;
    return cpu;
}

void print_cpu(const char* what, const CpuTime& before, const CpuTime& after, double seconds,
               const char* target) {
    std::printf("  %s: %.3f %% of one core (utime+stime %.2f s of %.2f s; scheduler %.4f s) %s\n",
                what, 100.0 * (after.sched_seconds - before.sched_seconds) / seconds,
                after.stat_seconds - before.stat_seconds, seconds,
                after.sched_seconds - before.sched_seconds, target);
}

// The pulse count on row 1, or false while the row holds no count.
bool shown_count(const PtyTerminal& t, int* count) {
    std::string row = row_text(t, 1);
    if (row.compare(0, COUNT_LABEL.size(), COUNT_LABEL) != 0) return false;
    char* end = nullptr;
    long value = std::strtol(row.c_str() + COUNT_LABEL.size(), &end, 10);
    if (end == row.c_str() + COUNT_LABEL.size() || *end != '.') return false;
    *count = static_cast<int>(value);
    return true;
}

// Steps of a 16-bit count that wraps from 32767 to -32768, read often enough
// that fewer than 32768 pulses fall between two readings.
int count_steps(int from, int to) { return ((to - from) % 65536 + 65536) % 65536; }

// The speed field as shown for a speed of `tenths` tenths: one decimal,
// right-aligned in four characters.
std::string speed_field(int tenths) {
    char text[16];
    std::snprintf(text, sizeof text, "%4s",
                  (std::to_string(tenths / 10) + "." + std::to_string(tenths % 10)).c_str());
    return text;
}

bool speed_shown(const PtyTerminal& t, int tenths) {
    return row_text(t, 2) == SPEED_LABEL + speed_field(tenths) + " тактов в секунду";
}

// The status is drawn and the cursor has come back below it: the program has
// finished its pass and waits.
bool at_rest(const PtyTerminal& t, int tenths) {
    return speed_shown(t, tenths) && cursor_column(t) == 1 && cursor_row(t) == 3;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Bytes as C escapes, for showing what went out.
std::string escaped(const std::string& bytes) {
    std::string text;
    for (unsigned char c : bytes) {
        char code[8];
        if (c == 0x1b) text += "\\e";
        else if (c >= 0x20 && c < 0x7f) text += static_cast<char>(c);
        else {
            std::snprintf(code, sizeof code, "\\x%02x", c);
            text += code;
        }
    }
    return text;
}

// A run of output with no gap longer than the quiet time inside it.
struct Burst {
    int64_t start_ns = 0;
    int64_t end_ns = 0;
    uint64_t bytes = 0;
    std::string first_bytes;  // the start of the output, to show what went out between pulses
    int count_before = 0;
    int count_after = 0;
};

// Pumps for `seconds`, grouping the output into bursts separated by `quiet_ms` of silence.
std::vector<Burst> record_bursts(PtyTerminal& t, double seconds, int quiet_ms) {
    std::vector<Burst> bursts;
    int count = 0;
    shown_count(t, &count);
    bool open = false;
    t.on_output = [&](const char* bytes, size_t length) {
        const int64_t now = monotonic_ns();
        if (!open || now - bursts.back().end_ns > int64_t{quiet_ms} * 1000000) {
            Burst b;
            b.start_ns = now;
            b.count_before = count;
            bursts.push_back(b);
            open = true;
        }
        shown_count(t, &count);
        bursts.back().end_ns = now;
        bursts.back().bytes += length;
        if (bursts.back().first_bytes.size() < 48)
            bursts.back().first_bytes.append(bytes, std::min<size_t>(length, 48));
        bursts.back().count_after = count;
    };
    const int64_t start = monotonic_ns();
    while (seconds_since(start) < seconds && !t.exited) pty_pump(t, 5);
    t.on_output = nullptr;
    return bursts;
}

void measure_idle(PtyTerminal& t, double seconds) {
    std::printf("At speed 1.0 for %.0f s:\n", seconds);
    const CpuTime before = cpu_time(t.pid);
    const int64_t start = monotonic_ns();
    std::vector<Burst> bursts = record_bursts(t, seconds, 20);
    const double elapsed = seconds_since(start);
    const CpuTime after = cpu_time(t.pid);
    print_cpu("CPU", before, after, elapsed, "(target < 1 %)");

    int pulses = 0, redraws = 0, other_writes = 0;
    uint64_t redraw_bytes = 0, other_bytes = 0;
    for (const Burst& b : bursts) {
        int steps = count_steps(b.count_before, b.count_after);
        if (steps > 0) {
            pulses += steps;
            ++redraws;
            redraw_bytes += b.bytes;
        } else {
            ++other_writes;
            other_bytes += b.bytes;
            if (other_writes <= 3)
                std::printf("  between pulses, %.3f s in: %s\n",
                            static_cast<double>(b.start_ns - start) / 1e9,
                            escaped(b.first_bytes).c_str());
        }
    }
    std::printf("  pulses seen: %d (ideal %.1f at one every 18 ticks)\n", pulses,
                elapsed * TICKS_PER_SECOND / 18.0);
    std::printf("  bytes to the terminal: %llu in %d pulse redraws (%.1f a redraw)\n",
                static_cast<unsigned long long>(redraw_bytes), redraws,
                redraws ? static_cast<double>(redraw_bytes) / redraws : 0.0);
    std::printf("  bytes between pulses: %llu in %d bursts of output (target 0)\n",
                static_cast<unsigned long long>(other_bytes), other_writes);
}

// Presses "+" and "-" in turn, `first_step` first, each once the speed of
// the one before is on the screen, and prints how long each took to show.
void measure_latency(PtyTerminal& t, const char* regime, int start_tenths, int first_step,
                     int presses) {
    std::vector<double> ms;
    int tenths = start_tenths;
    for (int i = 0; i < presses; ++i) {
        const int step = i % 2 == 0 ? first_step : -first_step;
        const int target = tenths + step;
        const int64_t sent = monotonic_ns();
        send_bytes(t, step > 0 ? "+" : "-");
        if (!wait_for(t, [&] { return speed_shown(t, target); }, DEADLINE_MS)) {
            std::printf("  the speed %s did not show; screen:\n%s", speed_field(target).c_str(),
                        screen_dump(t).c_str());
            break;
        }
        ms.push_back(static_cast<double>(monotonic_ns() - sent) / 1e6);
        tenths = target;
    }
    std::printf("Key to screen at %s, %zu presses of \"+\" and \"-\" in turn:\n", regime,
                ms.size());
    std::printf("  median %.3f ms, p99 %.3f ms, max %.3f ms (target < 5 ms)\n",
                percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0));
}

void measure_burst_rate(PtyTerminal& t, double seconds) {
    std::printf("At speed 1000.1 for %.0f s:\n", seconds);
    const CpuTime before = cpu_time(t.pid);
    const int64_t start = monotonic_ns();
    std::vector<Burst> bursts = record_bursts(t, seconds, 20);
    const double elapsed = seconds_since(start);
    const CpuTime after = cpu_time(t.pid);

    const double ideal = 56 * TICKS_PER_SECOND;
    // Whole bursts only: from the end of the first to the end of the last,
    // over the time between their starts, which lie one tick edge apart each.
    if (bursts.size() >= 3) {
        const Burst& first = bursts[1];  // the first may have been caught half way
        const Burst& last = bursts.back();
        long pulses = 0;
        std::vector<int> sizes;
        for (size_t i = 2; i < bursts.size(); ++i) {
            int steps = count_steps(bursts[i].count_before, bursts[i].count_after);
            pulses += steps;
            sizes.push_back(steps);
        }
        const double span = static_cast<double>(last.start_ns - first.start_ns) / 1e9;
        const double rate = static_cast<double>(pulses) / span;
        std::sort(sizes.begin(), sizes.end());
        std::printf("  pulses per second: %.2f over %zu bursts (ideal 56 x 1193182/65536 = %.2f),"
                    " deviation %+.3f %% (target within 0.1 %%)\n",
                    rate, bursts.size() - 2, ideal, 100.0 * (rate / ideal - 1.0));
        std::printf("  pulses per burst: min %d, median %d, max %d (ideal 56)\n", sizes.front(),
                    sizes[sizes.size() / 2], sizes.back());

        // Where each burst starts within its tick, against the earliest start:
        // the wake-up lateness after the tick edge, up to a constant.
        const double period_ns = 1e9 / TICKS_PER_SECOND;
        std::vector<double> phase;
        for (size_t i = 1; i < bursts.size(); ++i) {
            double since = static_cast<double>(bursts[i].start_ns - first.start_ns);
            phase.push_back(since - period_ns * static_cast<double>(static_cast<long>(since / period_ns + 0.5)));
        }
        const double earliest = *std::min_element(phase.begin(), phase.end());
        for (double& p : phase) p = (p - earliest) / 1e6;
        std::vector<double> lengths;
        for (size_t i = 1; i < bursts.size(); ++i)
            lengths.push_back(static_cast<double>(bursts[i].end_ns - bursts[i].start_ns) / 1e6);
        std::printf("  burst start after the earliest in its tick: median %.3f ms, p99 %.3f ms,"
                    " max %.3f ms\n",
                    percentile(phase, 0.5), percentile(phase, 0.99), percentile(phase, 1.0));
        std::printf("  burst length on the screen: median %.3f ms, max %.3f ms (a tick is %.3f ms)\n",
                    percentile(lengths, 0.5), percentile(lengths, 1.0), period_ns / 1e6);
    } else {
        std::printf("  output never paused between bursts: %zu bursts seen\n", bursts.size());
    }
    long total = 0;
    for (const Burst& b : bursts) total += count_steps(b.count_before, b.count_after);
    std::printf("  all pulses seen, part bursts at both ends included: %ld in %.3f s, %.2f a second\n",
                total, elapsed, static_cast<double>(total) / elapsed);
    print_cpu("CPU", before, after, elapsed, "(target < 5 %)");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s BINARY [SECONDS]\n", argv[0]);
        return 2;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
    PtyTerminal t;
    if (!pty_start(t, argv[1], {})) {
        std::perror("pty_start");
        return 1;
    }
    std::printf("== %s\n", argv[1]);
    if (!wait_for(t, [&] { return at_rest(t, 10); }, DEADLINE_MS)) {
        std::printf("the start screen did not show:\n%s", screen_dump(t).c_str());
        pty_stop(t);
        return 1;
    }
    measure_idle(t, seconds);
    measure_latency(t, "speed 1.0 and 1.1", 10, +1, 200);

    send_bytes(t, std::string(9991, '+'));
    if (!wait_for(t, [&] { return at_rest(t, 10001); }, DEADLINE_MS)) {
        std::printf("1000.1 did not show:\n%s", screen_dump(t).c_str());
        pty_stop(t);
        return 1;
    }
    measure_burst_rate(t, seconds);
    measure_latency(t, "speed 1000.1 and 1000.0", 10001, -1, 200);  // "+" at 1000.1 does nothing
    send_key(t, VTERM_KEY_ESCAPE);
    wait_for_exit(t, DEADLINE_MS);
    pty_stop(t);
    return 0;
}

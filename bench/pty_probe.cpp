// Runs a program on a pseudo-terminal read by a terminal emulator and prints
// what it costs and how well it keeps time. Figures only; nothing here passes
// or fails.
//
//   pty_probe program BINARY SECONDS ECHO [DATA_PREFIX]
//                                           pulsegen or pulsegen_b, in one run:
//     - at 1.0: CPU, bytes to the terminal (pulse redraws and anything between
//       pulses), pulse lateness after the tick edge, drift against the ideal;
//     - "+" and "-" to the screen at 1.0, beside the floor of the pty (ECHO);
//     - at 18.0: pulse lateness, ticks with one pulse;
//     - at 1000.1: pulses against the ideal 56 a tick, lateness of the first
//       and the last pulse of each tick, CPU; the key latency again;
//     - the peak memory.
//   pty_probe soak BINARY MINUTES           1000.1 for MINUTES: pulses against
//                                           the ideal count, lateness, CPU, peak memory
//   pty_probe tick-floor BINARY SECONDS [DATA_FILE]  the floor under the lateness figures
//   pty_probe sleep-loop BINARY SECONDS [DATA_FILE]  a naive design's drift
//   pty_probe poll-loop BINARY SECONDS      a naive design's CPU and bytes
//
// Pulse times are the times the harness sees the count change on the screen,
// so they hold the pty's delay too. The tick edges are those of the program:
// tick k starts k * 65536/1193182 s after the program's first reading of the
// monotonic clock, which a shim loaded into it (start_clock, LD_PRELOAD)
// hands over unchanged.
//
// Given a data prefix or file, the lateness of each pulse over the stretch
// (and the sleeping loop's drift) is also written out for
// bench/lateness.gnuplot to draw.
#include "pty_terminal.hpp"
#include "start_clock.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr double TICKS_PER_SECOND = 1193182.0 / 65536.0;
constexpr double NS_PER_TICK = 65536e9 / 1193182.0;
constexpr int DEADLINE_MS = 10000;
const std::string COUNT_LABEL = "Такт: ";
const std::string SPEED_LABEL = "Скорость работы: ";

double seconds_since(int64_t start_ns) { return static_cast<double>(monotonic_ns() - start_ns) / 1e9; }

// ---- The child as the kernel sees it ---------------------------------------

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

// A "Vm..." line of /proc/PID/status, in kB; -1 if missing.
long status_kb(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const size_t length = std::strlen(field);
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
            return std::atol(line.c_str() + length + 1);
    }
    return -1;
}

void print_memory(pid_t pid) {
    std::printf("  memory: peak resident %ld kB (VmHWM), now %ld kB (VmRSS), peak virtual %ld kB (VmPeak)\n",
                status_kb(pid, "VmHWM"), status_kb(pid, "VmRSS"), status_kb(pid, "VmPeak"));
}

// ---- The screen ------------------------------------------------------------

// The pulse count on row 1, or false while the row holds no whole count.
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

// ---- The program's ticks ---------------------------------------------------

// Where the program's tick 0 starts on the monotonic clock, and how that is known.
struct Origin {
    int64_t ns = 0;
    std::string source;
};

int64_t tick_of(int64_t ns_since_origin) {
    return static_cast<int64_t>(std::floor(static_cast<double>(ns_since_origin) / NS_PER_TICK));
}

double tick_start_ns(int64_t tick) { return std::ceil(static_cast<double>(tick) * NS_PER_TICK); }

// How far into its tick an instant lies, in nanoseconds.
double into_tick_ns(const Origin& origin, int64_t at_ns) {
    const int64_t since = at_ns - origin.ns;
    return static_cast<double>(since) - tick_start_ns(tick_of(since));
}

// ---- Recording the output --------------------------------------------------

// A run of output with no gap longer than the quiet time inside it.
struct Burst {
    int64_t start_ns = 0;
    int64_t end_ns = 0;
    uint64_t bytes = 0;
    std::string first_bytes;  // the start of the output, to show what went out between pulses
    int count_before = 0;
    int count_after = 0;
};

// A chunk of output that moved the count on the screen: its pulses were seen then.
struct Sighting {
    int64_t at_ns;
    int pulses;
};

struct Recording {
    std::vector<Burst> bursts;
    std::vector<Sighting> sightings;
    int64_t start_ns = 0;  // when the stretch began
    double seconds = 0;
    CpuTime cpu_before, cpu_after;
    // From the middle of one tick to the middle of another, where no burst
    // is under way: the ticks that began in between and the pulses seen.
    int64_t whole_ticks = 0;
    long pulses_in_whole_ticks = 0;
};

// Pumps until the program's clock is half way through a tick.
void pump_to_mid_tick(PtyTerminal& t, const Origin& origin) {
    while (!t.exited) {
        const double into = into_tick_ns(origin, monotonic_ns());
        if (into >= 0.5 * NS_PER_TICK && into < 0.8 * NS_PER_TICK) break;
        pty_pump(t, 1);
    }
    pty_pump(t, 0);
}

// Pumps for about `seconds`, from the middle of a tick to the middle of
// another, grouping the output into bursts separated by `quiet_ms` of silence.
Recording record(PtyTerminal& t, const Origin& origin, double seconds, int quiet_ms) {
    Recording r;
    pump_to_mid_tick(t, origin);
    int count = 0;
    shown_count(t, &count);
    long total = 0;
    bool open = false;
    t.on_output = [&](const char* bytes, size_t length) {
        const int64_t now = monotonic_ns();
        if (!open || now - r.bursts.back().end_ns > int64_t{quiet_ms} * 1000000) {
            Burst b;
            b.start_ns = now;
            b.count_before = count;
            r.bursts.push_back(b);
            open = true;
        }
        const int before = count;
        int seen = count;
        // A count that seems to go back is a redraw caught half way: "-1000."
        // reads "-9990." until the full stop and the row's end follow.
        if (shown_count(t, &seen) && count_steps(before, seen) < 32768) count = seen;
        const int steps = count_steps(before, count);
        if (steps > 0) r.sightings.push_back({now, steps});
        total += steps;
        r.bursts.back().end_ns = now;
        r.bursts.back().bytes += length;
        if (r.bursts.back().first_bytes.size() < 48)
            r.bursts.back().first_bytes.append(bytes, std::min<size_t>(length, 48));
        r.bursts.back().count_after = count;
    };
    const int64_t start = monotonic_ns();
    r.start_ns = start;
    const int64_t first_tick = tick_of(start - origin.ns);
    r.cpu_before = cpu_time(t.pid);
    while (seconds_since(start) < seconds && !t.exited) pty_pump(t, 5);
    pump_to_mid_tick(t, origin);
    const int64_t end = monotonic_ns();
    r.cpu_after = cpu_time(t.pid);
    t.on_output = nullptr;
    r.seconds = static_cast<double>(end - start) / 1e9;
    r.whole_ticks = tick_of(end - origin.ns) - first_tick;
    r.pulses_in_whole_ticks = total;
    return r;
}

// ---- Timing figures --------------------------------------------------------

void print_spread(const char* what, const std::vector<double>& ms, const char* unit_note = "") {
    std::printf("  %s: p50 %.3f ms, p99 %.3f ms, max %.3f ms over %zu%s\n", what, percentile(ms, 0.5),
                percentile(ms, 0.99), percentile(ms, 1.0), ms.size(), unit_note);
}

// Lateness after the start of the tick in which each pulse was seen, in ms:
// of every pulse, and of the first and the last pulse of each tick.
struct Lateness {
    std::vector<double> every_ms, first_ms, last_ms;
    std::map<int64_t, int> pulses_by_tick;
};

Lateness lateness(const Recording& r, const Origin& origin) {
    Lateness l;
    std::map<int64_t, std::pair<double, double>> first_and_last;
    for (const Sighting& s : r.sightings) {
        const int64_t tick = tick_of(s.at_ns - origin.ns);
        const double ms = into_tick_ns(origin, s.at_ns) / 1e6;
        for (int i = 0; i < s.pulses; ++i) l.every_ms.push_back(ms);
        l.pulses_by_tick[tick] += s.pulses;
        auto found = first_and_last.find(tick);
        if (found == first_and_last.end()) first_and_last[tick] = {ms, ms};
        else found->second.second = ms;
    }
    for (const auto& [tick, ms] : first_and_last) {
        l.first_ms.push_back(ms.first);
        l.last_ms.push_back(ms.second);
    }
    return l;
}

// The pulse period from a least-squares line through (pulse number, time seen).
double fitted_period_ns(const std::vector<Sighting>& sightings) {
    double n = 0, sum_x = 0, sum_y = 0, sum_xx = 0, sum_xy = 0;
    long number = 0;
    for (const Sighting& s : sightings) {
        number += s.pulses;
        const double x = static_cast<double>(number);
        const double y = static_cast<double>(s.at_ns - sightings.front().at_ns);
        n += 1;
        sum_x += x;
        sum_y += y;
        sum_xx += x * x;
        sum_xy += x * y;
    }
    const double denominator = n * sum_xx - sum_x * sum_x;
    return denominator != 0 ? (n * sum_xy - sum_x * sum_y) / denominator : 0;
}

void print_drift(const std::vector<Sighting>& sightings, double ideal_period_ns, const char* ideal) {
    if (sightings.size() < 3) {
        std::printf("  drift: too few pulses seen (%zu)\n", sightings.size());
        return;
    }
    const double period = fitted_period_ns(sightings);
    const double ppm = (period / ideal_period_ns - 1.0) * 1e6;
    long pulses = 0;
    for (size_t i = 1; i < sightings.size(); ++i) pulses += sightings[i].pulses;
    const double behind_ms = (static_cast<double>(sightings.back().at_ns - sightings.front().at_ns) -
                              static_cast<double>(pulses) * ideal_period_ns) / 1e6;
    std::printf("  drift: %+.1f ppm (period %.6f s against the ideal %s; %+.3f ms over %ld periods;"
                " %+.2f s a day)\n",
                ppm, period / 1e9, ideal, behind_ms, pulses, ppm * 86400e-6);
}

// ---- Data for the lateness figure ------------------------------------------

// Writes, for the figure that bench/lateness.gnuplot draws, one line per
// chunk of output that moved the count: seconds since the stretch began, its
// lateness after its tick's start in ms, the pulses it showed. Nothing when
// `path` is empty.
void write_lateness_data(const Recording& r, const Origin& origin, const std::string& path) {
    if (path.empty()) return;
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        std::perror(path.c_str());
        return;
    }
    std::fprintf(file, "# seconds\tlateness_ms\tpulses\n");
    for (const Sighting& s : r.sightings)
        std::fprintf(file, "%.6f\t%.4f\t%d\n", static_cast<double>(s.at_ns - r.start_ns) / 1e9,
                     into_tick_ns(origin, s.at_ns) / 1e6, s.pulses);
    std::fclose(file);
}

// The same for a loop with no tick grid of its own: how far each pulse lies
// behind the ideal schedule of one every `period_ns` from the first one seen.
void write_drift_data(const Recording& r, double period_ns, const std::string& path) {
    if (path.empty() || r.sightings.empty()) return;
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        std::perror(path.c_str());
        return;
    }
    std::fprintf(file, "# seconds\tbehind_ms\tpulses\n");
    const int64_t first = r.sightings.front().at_ns;
    long pulses = 0;
    for (size_t i = 0; i < r.sightings.size(); ++i) {
        if (i > 0) pulses += r.sightings[i].pulses;
        const double since = static_cast<double>(r.sightings[i].at_ns - first);
        const double behind_ns = since - static_cast<double>(pulses) * period_ns;
        std::fprintf(file, "%.6f\t%.4f\t%d\n", since / 1e9, behind_ns / 1e6, r.sightings[i].pulses);
    }
    std::fclose(file);
}

// A data file's path: PREFIX then `name`; none without a prefix.
std::string data_path(const std::string& prefix, const char* name) { return prefix.empty() ? prefix : prefix + name; }

// ---- Starting and steering -------------------------------------------------

// Starts `binary` with the start-clock shim and waits until `ready`; the
// origin is the program's own start reading, or its first output without the shim.
bool start_with_shim(PtyTerminal& t, const std::string& binary, Origin& origin,
                     const std::function<bool()>& ready) {
    const std::string start_file = "/tmp/pty_probe_start." + std::to_string(getpid());
    const int64_t before_start = monotonic_ns();
    if (!pty_start_with_start_clock(t, binary, {}, start_file)) {
        std::perror("pty_start");
        return false;
    }
    int64_t first_output = 0;
    t.on_output = [&](const char*, size_t) {
        if (first_output == 0) first_output = monotonic_ns();
    };
    const bool rest = wait_for(t, ready, DEADLINE_MS);
    t.on_output = nullptr;
    std::printf("== %s\n", binary.c_str());
    if (!rest) {
        std::printf("the start screen did not show:\n%s", screen_dump(t).c_str());
        return false;
    }
    int64_t reading = 0;
    if (take_start_reading(start_file, &reading)) {
        origin = {reading, "the program's first monotonic clock reading (shim)"};
    } else {
        origin = {first_output, "its first output as seen (no shim reading: ticks start earlier)"};
    }
    std::printf("Tick 0 at %s; the start was called %.3f ms before it, the first output was seen"
                " %.3f ms after it\n",
                origin.source.c_str(), static_cast<double>(origin.ns - before_start) / 1e6,
                static_cast<double>(first_output - origin.ns) / 1e6);
    return true;
}

// A binary of the program, at rest on its first screen.
bool start_program(PtyTerminal& t, const std::string& binary, Origin& origin) {
    return start_with_shim(t, binary, origin, [&] { return at_rest(t, 10); });
}

bool steer_to(PtyTerminal& t, const std::string& keys, int tenths) {
    send_bytes(t, keys);
    if (wait_for(t, [&] { return at_rest(t, tenths); }, DEADLINE_MS)) {
        pty_pump(t, 20);
        return true;
    }
    std::printf("%s did not show:\n%s", speed_field(tenths).c_str(), screen_dump(t).c_str());
    return false;
}

// ---- The figures of a run --------------------------------------------------

void measure_at_speed_one(PtyTerminal& t, const Origin& origin, double seconds, const std::string& data) {
    std::printf("At speed 1.0 for %.0f s:\n", seconds);
    const Recording r = record(t, origin, seconds, 20);
    write_lateness_data(r, origin, data_path(data, "-1.0.dat"));
    write_drift_data(r, 18 * NS_PER_TICK, data_path(data, "-1.0-drift.dat"));
    print_cpu("CPU", r.cpu_before, r.cpu_after, r.seconds, "(target < 1 %)");

    int pulses = 0, redraws = 0, other_writes = 0;
    uint64_t redraw_bytes = 0, other_bytes = 0;
    for (const Burst& b : r.bursts) {
        int steps = count_steps(b.count_before, b.count_after);
        if (steps > 0) {
            pulses += steps;
            ++redraws;
            redraw_bytes += b.bytes;
        } else {
            ++other_writes;
            other_bytes += b.bytes;
            if (other_writes <= 3)
                std::printf("  between pulses: %s\n", escaped(b.first_bytes).c_str());
        }
    }
    std::printf("  pulses seen: %d (ideal %.1f at one every 18 ticks)\n", pulses,
                r.seconds * TICKS_PER_SECOND / 18.0);
    std::printf("  bytes to the terminal: %llu in %d pulse redraws (%.1f a redraw)\n",
                static_cast<unsigned long long>(redraw_bytes), redraws,
                redraws ? static_cast<double>(redraw_bytes) / redraws : 0.0);
    std::printf("  bytes between pulses: %llu in %d bursts of output (target 0)\n",
                static_cast<unsigned long long>(other_bytes), other_writes);

    const Lateness l = lateness(r, origin);
    print_spread("pulse lateness after its tick's start", l.every_ms, " pulses");
    int spaced_18 = 0, spacings = 0;
    for (auto i = l.pulses_by_tick.begin(); i != l.pulses_by_tick.end() && std::next(i) != l.pulses_by_tick.end(); ++i) {
        ++spacings;
        if (std::next(i)->first - i->first == 18) ++spaced_18;
    }
    std::printf("  pulses 18 ticks after the one before: %d of %d\n", spaced_18, spacings);
    print_drift(r.sightings, 18 * NS_PER_TICK, "18 ticks, 0.988622 s");
}

void measure_at_speed_18(PtyTerminal& t, const Origin& origin, double seconds) {
    std::printf("At speed 18.0 for %.0f s:\n", seconds);
    const Recording r = record(t, origin, seconds, 20);
    const Lateness l = lateness(r, origin);
    print_spread("pulse lateness after its tick's start", l.every_ms, " pulses");
    int ones = 0;
    for (const auto& [tick, pulses] : l.pulses_by_tick) ones += pulses == 1;
    std::printf("  pulses in %lld whole ticks: %ld (ideal one a tick); ticks seen with one pulse: %d\n",
                static_cast<long long>(r.whole_ticks), r.pulses_in_whole_ticks, ones);
    print_cpu("CPU", r.cpu_before, r.cpu_after, r.seconds, "");
}

void print_count_against_ideal(const Recording& r, int per_tick) {
    const long ideal = per_tick * r.whole_ticks;
    std::printf("  pulses in %lld whole ticks: %ld, ideal %ld (%d a tick): %+ld, %+.1f ppm\n",
                static_cast<long long>(r.whole_ticks), r.pulses_in_whole_ticks, ideal, per_tick,
                r.pulses_in_whole_ticks - ideal,
                ideal ? 1e6 * static_cast<double>(r.pulses_in_whole_ticks - ideal) / static_cast<double>(ideal) : 0.0);
}

void print_burst_lateness(const Lateness& l) {
    print_spread("lateness of the first pulse of a tick", l.first_ms, " ticks");
    print_spread("lateness of the last pulse of a tick (burst done)", l.last_ms, " ticks");
    print_spread("lateness of every pulse", l.every_ms, " pulses");
    std::vector<int> sizes;
    for (const auto& [tick, pulses] : l.pulses_by_tick) sizes.push_back(pulses);
    if (sizes.size() > 2) {
        // The ticks at both ends may hold part of a burst only.
        std::vector<int> inner(sizes.begin() + 1, sizes.end() - 1);
        std::sort(inner.begin(), inner.end());
        std::printf("  pulses seen per tick: min %d, median %d, max %d (ideal 56)\n", inner.front(),
                    inner[inner.size() / 2], inner.back());
    }
}

void measure_at_top_speed(PtyTerminal& t, const Origin& origin, double seconds, const std::string& data) {
    std::printf("At speed 1000.1 for %.0f s:\n", seconds);
    const Recording r = record(t, origin, seconds, 20);
    write_lateness_data(r, origin, data_path(data, "-1000.1.dat"));
    const std::vector<Burst>& bursts = r.bursts;
    const double ideal = 56 * TICKS_PER_SECOND;
    // Whole bursts only: from the end of the first to the end of the last,
    // over the time between their starts, which lie one tick edge apart each.
    if (bursts.size() >= 3) {
        const Burst& first = bursts[1];  // the first may have been caught half way
        const Burst& last = bursts.back();
        long pulses = 0;
        for (size_t i = 2; i < bursts.size(); ++i) pulses += count_steps(bursts[i].count_before, bursts[i].count_after);
        const double span = static_cast<double>(last.start_ns - first.start_ns) / 1e9;
        const double rate = static_cast<double>(pulses) / span;
        std::printf("  pulses per second: %.2f over %zu bursts (ideal 56 x 1193182/65536 = %.2f),"
                    " deviation %+.3f %% (target within 0.1 %%)\n",
                    rate, bursts.size() - 2, ideal, 100.0 * (rate / ideal - 1.0));
        std::vector<double> lengths;
        for (size_t i = 1; i < bursts.size(); ++i)
            lengths.push_back(static_cast<double>(bursts[i].end_ns - bursts[i].start_ns) / 1e6);
        std::printf("  burst length on the screen: median %.3f ms, max %.3f ms (a tick is %.3f ms)\n",
                    percentile(lengths, 0.5), percentile(lengths, 1.0), NS_PER_TICK / 1e6);
    } else {
        std::printf("  output never paused between bursts: %zu bursts seen\n", bursts.size());
    }
    print_count_against_ideal(r, 56);
    print_burst_lateness(lateness(r, origin));
    print_cpu("CPU", r.cpu_before, r.cpu_after, r.seconds, "(target < 5 %)");
}

// Sends `first` and `second` in turn, each once `shown(key)` holds for the
// one before, and collects how long each took to show, in ms.
std::vector<double> key_latency(PtyTerminal& t, const std::string& first, const std::string& second,
                                int presses, const std::function<bool(bool first_key)>& shown) {
    std::vector<double> ms;
    for (int i = 0; i < presses; ++i) {
        const bool first_key = i % 2 == 0;
        const int64_t sent = monotonic_ns();
        send_bytes(t, first_key ? first : second);
        if (!wait_for(t, [&] { return shown(first_key); }, DEADLINE_MS)) {
            std::printf("  key %d did not show; screen:\n%s", i + 1, screen_dump(t).c_str());
            break;
        }
        ms.push_back(static_cast<double>(monotonic_ns() - sent) / 1e6);
    }
    return ms;
}

// The same measure on the echo program: what any program's key takes on this pty.
std::vector<double> pty_floor(const std::string& echo, int presses) {
    PtyTerminal e;
    std::vector<double> ms;
    if (!pty_start(e, echo, {}) || !wait_for(e, [&] { return row_text(e, 1) == "ready"; }, DEADLINE_MS)) {
        std::printf("  the echo program did not start\n");
        pty_stop(e);
        return ms;
    }
    ms = key_latency(e, "+", "-", presses,
                     [&](bool first_key) { return row_text(e, 1) == (first_key ? "+" : "-"); });
    send_bytes(e, "q");
    wait_for_exit(e, DEADLINE_MS);
    pty_stop(e);
    return ms;
}

// Presses "+" and "-" in turn, `step` first, and the echo program's keys
// just before, on a pty of its own.
void measure_latency(PtyTerminal& t, const std::string& echo, const char* regime, int start_tenths,
                     int step, int presses) {
    const std::vector<double> floor = pty_floor(echo, presses);
    const std::vector<double> ms =
        key_latency(t, step > 0 ? "+" : "-", step > 0 ? "-" : "+", presses,
                    [&](bool first_key) { return speed_shown(t, start_tenths + (first_key ? step : 0)); });
    std::printf("Key to screen at %s, presses of \"+\" and \"-\" in turn:\n", regime);
    print_spread("new speed on the screen", ms, " presses");
    print_spread("the pty's floor (a program that echoes the key), just before", floor, " presses");
    std::printf("  the program's own share, the difference of the medians: %+.3f ms (noise when near 0)\n",
                percentile(ms, 0.5) - percentile(floor, 0.5));
}

// With a data prefix, the lateness at 1.0 and at 1000.1 also goes to
// PREFIX-1.0.dat and PREFIX-1000.1.dat, and the drift at 1.0 (against 18
// ticks a pulse from the first one seen) to PREFIX-1.0-drift.dat.
int run_program(const std::string& binary, double seconds, const std::string& echo, const std::string& data) {
    PtyTerminal t;
    Origin origin;
    if (!start_program(t, binary, origin)) {
        pty_stop(t);
        return 1;
    }
    measure_at_speed_one(t, origin, seconds, data);
    measure_latency(t, echo, "speed 1.0 and 1.1", 10, +1, 200);
    if (!steer_to(t, std::string(170, '+'), 180)) return 1;  // 170 presses from 1.0 reach 18.0
    measure_at_speed_18(t, origin, seconds);
    if (!steer_to(t, std::string(9991, '+'), 10001)) return 1;
    measure_at_top_speed(t, origin, seconds, data);
    measure_latency(t, echo, "speed 1000.1 and 1000.0", 10001, -1, 200);  // "+" at 1000.1 does nothing
    std::printf("At the end of the run:\n");
    print_memory(t.pid);
    send_key(t, VTERM_KEY_ESCAPE);
    wait_for_exit(t, DEADLINE_MS);
    pty_stop(t);
    return 0;
}

int run_soak(const std::string& binary, double minutes) {
    PtyTerminal t;
    Origin origin;
    if (!start_program(t, binary, origin)) {
        pty_stop(t);
        return 1;
    }
    if (!steer_to(t, std::string(9991, '+'), 10001)) return 1;
    std::printf("Soak at speed 1000.1 for %.1f min:\n", minutes);
    const Recording r = record(t, origin, minutes * 60, 20);
    print_count_against_ideal(r, 56);
    print_burst_lateness(lateness(r, origin));
    print_cpu("CPU", r.cpu_before, r.cpu_after, r.seconds, "");
    print_memory(t.pid);
    send_key(t, VTERM_KEY_ESCAPE);
    wait_for_exit(t, DEADLINE_MS);
    pty_stop(t);
    return 0;
}

// The tick floor's pulses: each tick edge as soon as a program can show it.
int run_tick_floor(const std::string& binary, double seconds, const std::string& data) {
    PtyTerminal t;
    Origin origin;
    int count = 0;
    if (!start_with_shim(t, binary, origin, [&] { return shown_count(t, &count); })) {
        pty_stop(t);
        return 1;
    }
    std::printf("A program that only sleeps to each tick edge and draws it, for %.0f s:\n", seconds);
    const Recording r = record(t, origin, seconds, 20);
    write_lateness_data(r, origin, data);
    print_spread("lateness after the tick's start", lateness(r, origin).every_ms, " ticks");
    pty_stop(t);
    return 0;
}

// A naive design started on its own pty, its count on the screen.
bool start_naive(PtyTerminal& t, const std::string& binary) {
    std::printf("== %s\n", binary.c_str());
    if (!pty_start(t, binary, {})) {
        std::perror("pty_start");
        return false;
    }
    int count = 0;
    if (!wait_for(t, [&] { return shown_count(t, &count); }, DEADLINE_MS)) {
        std::printf("no count showed:\n%s", screen_dump(t).c_str());
        return false;
    }
    return true;
}

// The sleeping loop's pulses against one a second; its origin is unknown
// and not needed: the drift is the slope.
int run_sleep_loop(const std::string& binary, double seconds, const std::string& data) {
    PtyTerminal t;
    if (!start_naive(t, binary)) {
        pty_stop(t);
        return 1;
    }
    std::printf("A loop that sleeps one relative second per pulse, for %.0f s:\n", seconds);
    const Origin none{monotonic_ns(), ""};
    const Recording r = record(t, none, seconds, 20);
    write_drift_data(r, 1e9, data);
    print_drift(r.sightings, 1e9, "1 s");
    print_cpu("CPU", r.cpu_before, r.cpu_after, r.seconds, "");
    pty_stop(t);
    return 0;
}

int run_poll_loop(const std::string& binary, double seconds) {
    PtyTerminal t;
    if (!start_naive(t, binary)) {
        pty_stop(t);
        return 1;
    }
    std::printf("A loop that reads the clock and redraws on every pass, for %.0f s:\n", seconds);
    const uint64_t bytes_before = t.bytes_received;
    const CpuTime before = cpu_time(t.pid);
    const int64_t start = monotonic_ns();
    while (seconds_since(start) < seconds && !t.exited) pty_pump(t, 5);
    const double elapsed = seconds_since(start);
    print_cpu("CPU", before, cpu_time(t.pid), elapsed, "");
    std::printf("  bytes to the terminal: %.1f MB a second (as fast as the emulator here takes them)\n",
                static_cast<double>(t.bytes_received - bytes_before) / elapsed / 1e6);
    pty_stop(t);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const double amount = argc > 3 ? std::atof(argv[3]) : 10.0;
    if (mode == "program" && argc > 4) return run_program(argv[2], amount, argv[4], argc > 5 ? argv[5] : "");
    if (mode == "tick-floor" && argc > 2) return run_tick_floor(argv[2], amount, argc > 4 ? argv[4] : "");
    if (mode == "soak" && argc > 2) return run_soak(argv[2], amount);
    if (mode == "sleep-loop" && argc > 2) return run_sleep_loop(argv[2], amount, argc > 4 ? argv[4] : "");
    if (mode == "poll-loop" && argc > 2) return run_poll_loop(argv[2], amount);
    std::fprintf(stderr,
                 "usage: %s program BINARY SECONDS ECHO [DATA_PREFIX] | soak BINARY MINUTES |"
                 " tick-floor BINARY SECONDS [DATA_FILE] | sleep-loop BINARY SECONDS [DATA_FILE] |"
                 " poll-loop BINARY SECONDS\n",
                 argv[0]);
    return 2;
}

// What --pulses costs and how promptly its lines arrive, for one binary on a
// pseudo-terminal read by a terminal emulator:
//   - CPU (share of one core) and wake-ups a second at speed 1.0 and at
//     1000.1, and the bytes sent to the terminal between pulses at 1.0,
//     without the option and with --pulses to a FIFO read by `cat >/dev/null`;
//   - with the FIFO read here: lines a second at 1000.1 against the ideal
//     56 x 1193182/65536, gaps in the numbering, lines per tick, and the
//     lateness of each line's arrival after the start of its tick, the
//     program's tick 0 handed over by the start_clock shim loaded into it.
// Figures only; nothing here passes or fails.
//
// Usage: pulses_probe BINARY [SECONDS]   (SECONDS per measured stretch, 10 by default)
#include "pty_terminal.hpp"
#include "start_clock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr double TICKS_PER_SECOND = 1193182.0 / 65536.0;
constexpr int DEADLINE_MS = 10000;
const std::string COUNT_LABEL = "Такт: ";
const std::string SPEED_LABEL = "Скорость работы: ";

double seconds_since(int64_t start_ns) { return double(monotonic_ns() - start_ns) / 1e9; }

// The start of tick k in nanoseconds since the program's tick 0.
double tick_start_ns(int64_t tick) { return double(tick) * 65536.0 * 1e9 / 1193182.0; }

// CPU seconds (the scheduler's figure) and voluntary context switches (the
// times the process went to sleep, so the wake-ups) of a process so far.
struct Usage {
    double cpu_seconds = 0;
    long wake_ups = 0;
};

Usage usage_of(pid_t pid) {
    Usage usage;
    std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
    double runtime_ns = 0;
    if (sched >> runtime_ns) usage.cpu_seconds = runtime_ns / 1e9;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            usage.wake_ups = std::atol(line.c_str() + line.find(':') + 1);
    return usage;
}

bool shown_count(const PtyTerminal& t, int* count) {
    const std::string row = row_text(t, 1);
    if (row.compare(0, COUNT_LABEL.size(), COUNT_LABEL) != 0) return false;
    char* end = nullptr;
    const long value = std::strtol(row.c_str() + COUNT_LABEL.size(), &end, 10);
    if (end == row.c_str() + COUNT_LABEL.size() || *end != '.') return false;
    *count = int(value);
    return true;
}

bool at_rest(const PtyTerminal& t, const char* speed_field) {
    return row_text(t, 2) == SPEED_LABEL + speed_field + " тактов в секунду" &&
           cursor_column(t) == 1 && cursor_row(t) == 3;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = size_t(p * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// ---- The FIFO's reader -----------------------------------------------------------

struct Arrival {
    uint64_t number;
    int64_t tick;
    int64_t arrived_ns;  // monotonic
};

// Reads the FIFO as lines come, noting when each whole line arrived.
struct StreamReader {
    int fd = -1;
    std::string partial;
    std::vector<Arrival> arrivals;
    long malformed = 0;

    void take(int64_t now) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) return;
            partial.append(buffer, size_t(n));
            size_t start = 0;
            for (size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1) {
                unsigned long long number = 0;
                long long whole = 0, micro = 0;
                if (std::sscanf(partial.c_str() + start, "%llu %lld.%6lld", &number, &whole, &micro) != 3) {
                    ++malformed;
                    continue;
                }
                const double us = double(whole) * 1e6 + double(micro);
                const int64_t tick = int64_t(us * 1193182.0 / 65536e6 + 0.5);
                arrivals.push_back({number, tick, now});
            }
            partial.erase(0, start);
        }
    }
};

// Pumps the terminal and, when given, reads the stream the moment it has
// something, for `seconds`.
void run_for(PtyTerminal& t, double seconds, StreamReader* reader) {
    const int64_t start = monotonic_ns();
    while (seconds_since(start) < seconds && !t.exited) {
        pollfd fds[2] = {{t.master, POLLIN, 0}, {reader ? reader->fd : -1, POLLIN, 0}};
        poll(fds, 2, 5);
        if (reader && fds[1].revents) reader->take(monotonic_ns());
        pty_pump(t, 0);
    }
}

// ---- One run of the program ------------------------------------------------------

enum class Stream { NONE, FIFO_TO_CAT, FIFO_TO_PROBE };

struct Run {
    PtyTerminal t;
    std::string fifo;
    pid_t cat = -1;
    StreamReader reader;
    int64_t forked_ns = 0;
    int64_t first_output_ns = 0;
    int64_t tick_zero_ns = 0;  // the program's first monotonic clock reading; 0 if the shim gave none
};

bool start_run(Run& run, const std::string& binary, Stream stream, const std::string& dir) {
    std::vector<std::string> arguments;
    if (stream != Stream::NONE) {
        run.fifo = dir + "/pulses";
        unlink(run.fifo.c_str());
        if (mkfifo(run.fifo.c_str(), 0600) != 0) return false;
        arguments.push_back("--pulses=" + run.fifo);
    }
    if (stream == Stream::FIFO_TO_CAT) {
        run.cat = fork();
        if (run.cat == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            execlp("cat", "cat", run.fifo.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    if (stream == Stream::FIFO_TO_PROBE) {
        run.reader.fd = open(run.fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (run.reader.fd < 0) return false;
    }
    // Only the run whose lines are timed gets the shim: the cost figures are
    // those of the program alone.
    const bool timed = stream == Stream::FIFO_TO_PROBE;
    const std::string start_file = dir + "/start";
    run.forked_ns = monotonic_ns();
    if (!(timed ? pty_start_with_start_clock(run.t, binary, arguments, start_file)
                : pty_start(run.t, binary, arguments)))
        return false;
    run.t.on_output = [&run](const char*, size_t) {
        if (run.first_output_ns == 0) run.first_output_ns = monotonic_ns();
    };
    const bool shown = wait_for(run.t, [&] { return at_rest(run.t, " 1.0"); }, DEADLINE_MS);
    if (timed) take_start_reading(start_file, &run.tick_zero_ns);
    return shown;
}

void end_run(Run& run) {
    send_key(run.t, VTERM_KEY_ESCAPE);
    wait_for_exit(run.t, DEADLINE_MS);
    pty_stop(run.t);
    if (run.cat > 0) {
        kill(run.cat, SIGTERM);
        waitpid(run.cat, nullptr, 0);
    }
    if (run.reader.fd >= 0) close(run.reader.fd);
    if (!run.fifo.empty()) unlink(run.fifo.c_str());
}

struct Stretch {
    double cpu_percent = 0;
    double wake_ups_per_second = 0;
    uint64_t bytes_between_pulses = 0;
    double seconds = 0;
    size_t first_arrival = 0, end_arrival = 0;  // the lines that arrived during it
};

// Measures one stretch at the speed now set. Output that does not change the
// count on the screen is counted as sent between pulses.
Stretch measure(Run& run, double seconds) {
    Stretch s;
    int count = 0;
    shown_count(run.t, &count);
    run.t.on_output = [&](const char*, size_t length) {
        int now = count;
        shown_count(run.t, &now);
        if (now == count) s.bytes_between_pulses += length;
        count = now;
    };
    s.first_arrival = run.reader.arrivals.size();
    const Usage before = usage_of(run.t.pid);
    const int64_t start = monotonic_ns();
    run_for(run.t, seconds, run.reader.fd >= 0 ? &run.reader : nullptr);
    s.seconds = seconds_since(start);
    const Usage after = usage_of(run.t.pid);
    run.t.on_output = nullptr;
    s.end_arrival = run.reader.arrivals.size();
    s.cpu_percent = 100.0 * (after.cpu_seconds - before.cpu_seconds) / s.seconds;
    s.wake_ups_per_second = double(after.wake_ups - before.wake_ups) / s.seconds;
    return s;
}

// The presses leave a backlog of lines (read only once they are all sent) and
// bursts cut short by keys: a second at the top speed lets both pass.
bool to_top_speed(Run& run) {
    send_bytes(run.t, std::string(9991, '+'));
    StreamReader* reader = run.reader.fd >= 0 ? &run.reader : nullptr;
    const bool shown = wait_for(run.t, [&] {
        if (reader) reader->take(monotonic_ns());
        return at_rest(run.t, "1000.1");
    }, DEADLINE_MS);
    run_for(run.t, 1.0, reader);
    return shown;
}

// ---- The figures -----------------------------------------------------------------

void print_cost(const char* what, const Stretch& at_one, const Stretch& at_top) {
    std::printf("  %-32s 1.0: CPU %6.3f %%, %5.1f wake-ups/s, %llu bytes between pulses;"
                " 1000.1: CPU %6.3f %%, %5.1f wake-ups/s\n",
                what, at_one.cpu_percent, at_one.wake_ups_per_second,
                static_cast<unsigned long long>(at_one.bytes_between_pulses), at_top.cpu_percent,
                at_top.wake_ups_per_second);
}

void print_spread(const char* what, const std::vector<double>& ms) {
    std::printf("    %-43s p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", what, percentile(ms, 0.5),
                percentile(ms, 0.99), percentile(ms, 1.0));
}

// Lateness of each line's arrival after the start of its tick, counted from
// the program's tick 0 as the shim handed it over.
void print_lateness_from_tick_zero(const Run& run, const Stretch& s) {
    std::vector<double> ms;
    for (size_t i = s.first_arrival; i < s.end_arrival; ++i) {
        const Arrival& a = run.reader.arrivals[i];
        ms.push_back((double(a.arrived_ns - run.tick_zero_ns) - tick_start_ns(a.tick)) / 1e6);
    }
    print_spread("after the true tick start:", ms);
    std::printf("    (tick 0 at the program's first monotonic clock reading (shim), %.3f ms after the fork;"
                " the first output came %.3f ms after tick 0)\n",
                double(run.tick_zero_ns - run.forked_ns) / 1e6,
                double(run.first_output_ns - run.tick_zero_ns) / 1e6);
}

// Without the shim's reading, the program's tick 0 is known only between two
// bounds: after the fork, and before both its first output and the earliest
// arrival less its tick's start.
void print_lateness_between_bounds(const Run& run, const Stretch& s) {
    double latest_start = double(run.first_output_ns);
    for (const Arrival& a : run.reader.arrivals)
        latest_start = std::min(latest_start, double(a.arrived_ns) - tick_start_ns(a.tick));
    std::vector<double> from_fork, from_latest;
    for (size_t i = s.first_arrival; i < s.end_arrival; ++i) {
        const Arrival& a = run.reader.arrivals[i];
        from_fork.push_back((double(a.arrived_ns - run.forked_ns) - tick_start_ns(a.tick)) / 1e6);
        from_latest.push_back((double(a.arrived_ns) - latest_start - tick_start_ns(a.tick)) / 1e6);
    }
    std::printf("    (no shim reading of tick 0: the lateness lies between these bounds)\n");
    print_spread("at most (start-up taken at the fork):", from_fork);
    print_spread("at least (start-up as late as it can be):", from_latest);
    std::printf("    (start-up lies between the fork and %.3f ms after it; the first output came at %.3f ms)\n",
                (latest_start - double(run.forked_ns)) / 1e6,
                double(run.first_output_ns - run.forked_ns) / 1e6);
}

void print_lateness(const char* regime, const Run& run, const Stretch& s) {
    if (s.end_arrival <= s.first_arrival) {
        std::printf("  %s: no lines arrived\n", regime);
        return;
    }
    std::printf("  %s, lateness after the tick's start, %zu lines:\n", regime, s.end_arrival - s.first_arrival);
    if (run.tick_zero_ns != 0) print_lateness_from_tick_zero(run, s);
    else print_lateness_between_bounds(run, s);
}

void print_rate(const Run& run, const Stretch& s) {
    const std::vector<Arrival>& a = run.reader.arrivals;
    if (s.end_arrival - s.first_arrival < 2) return;
    const double ideal = 56 * TICKS_PER_SECOND;
    // By arrival: the lines that came during the stretch over its length.
    const double by_arrival = double(s.end_arrival - s.first_arrival) / s.seconds;
    // By the ticks the lines carry: whole ticks only, the first and last left out.
    const int64_t first = a[s.first_arrival].tick + 1, last = a[s.end_arrival - 1].tick - 1;
    std::map<int64_t, int> per_tick;
    for (size_t i = s.first_arrival; i < s.end_arrival; ++i)
        if (a[i].tick >= first && a[i].tick <= last) ++per_tick[a[i].tick];
    long lines = 0, off = 0;
    for (const auto& [tick, count] : per_tick) {
        lines += count;
        off += count != 56;
    }
    const double span = (tick_start_ns(last + 1) - tick_start_ns(first)) / 1e9;
    std::printf("  lines per second at 1000.1: %.2f by arrival, %.2f by the ticks they carry"
                " (ideal 56 x 1193182/65536 = %.2f, deviation %+.3f %%)\n",
                by_arrival, double(lines) / span, ideal, 100.0 * (double(lines) / span / ideal - 1.0));
    std::printf("  ticks %lld to %lld: %zu with lines, %ld of them without exactly 56\n",
                static_cast<long long>(first), static_cast<long long>(last), per_tick.size(), off);
}

void print_numbering(const Run& run) {
    long gaps = 0;
    for (size_t i = 0; i < run.reader.arrivals.size(); ++i)
        if (run.reader.arrivals[i].number != i + 1) {
            ++gaps;
            break;
        }
    std::printf("  lines read: %zu, numbered 1 to %llu %s, %ld malformed\n",
                run.reader.arrivals.size(),
                static_cast<unsigned long long>(run.reader.arrivals.empty() ? 0 : run.reader.arrivals.back().number),
                gaps ? "WITH A GAP" : "without a gap", run.reader.malformed);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s BINARY [SECONDS]\n", argv[0]);
        return 2;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
    char dir_template[] = "/tmp/pulses_probe.XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    std::printf("== %s --pulses\n", argv[1]);

    struct Config {
        const char* what;
        Stream stream;
    };
    const Config configs[] = {
        {"without --pulses:", Stream::NONE},
        {"--pulses=FIFO, cat >/dev/null:", Stream::FIFO_TO_CAT},
        {"--pulses=FIFO, read here:", Stream::FIFO_TO_PROBE},
    };
    for (const Config& config : configs) {
        Run run;
        if (!start_run(run, argv[1], config.stream, dir)) {
            std::printf("  %s the start screen did not show\n", config.what);
            end_run(run);
            continue;
        }
        const Stretch at_one = measure(run, seconds);
        if (!to_top_speed(run)) {
            std::printf("  %s 1000.1 did not show\n", config.what);
            end_run(run);
            continue;
        }
        const Stretch at_top = measure(run, seconds);
        print_cost(config.what, at_one, at_top);
        if (config.stream == Stream::FIFO_TO_PROBE) {
            print_rate(run, at_top);
            print_lateness("at 1.0", run, at_one);
            print_lateness("at 1000.1", run, at_top);
            print_numbering(run);
        }
        end_run(run);
    }
    rmdir(dir);
    return 0;
}

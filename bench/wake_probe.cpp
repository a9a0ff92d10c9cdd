// What the program does while it waits for the next pulse, beside two
// designs of the loop measured in the same run (bench/pulse_loop.cpp): (a)
// one that wakes at every tick edge and redraws at each pulse, (b) one that
// sleeps until the next pulse is due and writes once a wake-up (the limit).
// Figures only; nothing here passes or fails.
//
//   wake_probe SECONDS PULSE_LOOP PROGRAM...
//
// Every subject runs on a pty of its own read by a terminal emulator, all of
// them at once: each program at 0.1, 1.0 and 1000.1 (from the start value,
// "-" 9 times, nothing, "+" 9991 times, a fresh process for each), with and
// without --pulses to a FIFO read by cat >/dev/null, and each design at the
// same speeds with and without a stream. Two stretches, SECONDS and then at
// most 5 s:
//   - untraced: CPU (the scheduler's time of all its threads), wake-ups
//     (voluntary context switches of all its threads, /proc/PID/task/*/status),
//     bytes to the terminal, and read and write calls from /proc/PID/io
//     (syscr + syscw: a lower bound on the system calls, every call counted,
//     no tracing);
//   - under strace (strace -f -ttt -p PID): every system call, and the write
//     calls (write, writev, sendmsg and the like) to the terminal and to the
//     stream, told apart by the descriptor's target; only calls that began
//     inside the stretch count. strace stops the process at every call, so the
//     CPU and wake-ups come from the first stretch only.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pty_terminal.hpp"

namespace {

constexpr int DEADLINE_MS = 20000;
const std::string SPEED_LABEL = "Скорость работы: ";

// ---- The speeds --------------------------------------------------------------

struct Speed {
    const char* field;  // as the status shows it
    std::string keys;   // pressed from the start value 1.0 to reach it
    const char* rate;   // the generator's period there, as pulse_loop takes it
    const char* n;
    const char* period;  // for the headings
    bool compared;       // CPU set against the designs' (at 0.1 they barely run: ratios of noise)
};

// The generator's periods are those the speed walker prints for these presses:
// "-9" gives a pulse every 180 ticks, none every 18, "+9991" a burst of 56 a tick.
const std::vector<Speed>& speeds() {
    static const std::vector<Speed> all = {
        {" 0.1", std::string(9, '-'), "every", "180", "a pulse every 180 ticks", false},
        {" 1.0", "", "every", "18", "a pulse every 18 ticks", true},
        {"1000.1", std::string(9991, '+'), "burst", "56", "56 pulses at each tick edge", true},
    };
    return all;
}

// ---- The subject as the kernel sees it ---------------------------------------

struct Usage {
    double cpu_seconds = 0;
    long wake_ups = 0;
    long read_write_calls = 0;
};

// A "NAME: VALUE" line's value from a /proc file; 0 if missing.
long proc_field(const std::string& path, const std::string& name) {
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);)
        if (line.compare(0, name.size(), name) == 0 && line.size() > name.size() &&
            line[name.size()] == ':')
            return std::atol(line.c_str() + name.size() + 1);
    return 0;
}

Usage usage_of(pid_t pid) {
    Usage usage;
    const std::string proc = "/proc/" + std::to_string(pid);
    if (DIR* tasks = opendir((proc + "/task").c_str())) {
        while (dirent* task = readdir(tasks)) {
            if (task->d_name[0] == '.') continue;
            const std::string dir = proc + "/task/" + task->d_name;
            std::ifstream sched(dir + "/schedstat");
            double runtime_ns = 0;
            if (sched >> runtime_ns) usage.cpu_seconds += runtime_ns / 1e9;
            usage.wake_ups += proc_field(dir + "/status", "voluntary_ctxt_switches");
        }
        closedir(tasks);
    }
    usage.read_write_calls = proc_field(proc + "/io", "syscr") + proc_field(proc + "/io", "syscw");
    return usage;
}

double realtime_seconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// ---- A subject -----------------------------------------------------------------

struct Subject {
    std::string name;  // for the table
    std::string binary;
    std::vector<std::string> arguments;
    const Speed* speed = nullptr;
    bool is_program = false;  // steered with keys; a design starts at its speed
    std::string fifo;         // empty without a stream
    pid_t cat = -1;
    PtyTerminal t;

    // The untraced stretch.
    Usage before, after;
    uint64_t terminal_bytes = 0;
    double seconds = 0;
    // The traced stretch: the counts, or why there are none.
    std::string trace_file;
    pid_t strace = -1;
    bool traced = false;  // strace attached
    long calls = 0, terminal_writes = 0, stream_writes = 0;
    double traced_seconds = 0;
};

bool at_rest(const Subject& s, const char* field) {
    return row_text(s.t, 2) == SPEED_LABEL + field + " тактов в секунду" &&
           cursor_column(s.t) == 1 && cursor_row(s.t) == 3;
}

pid_t start_reader(const std::string& fifo) {
    const pid_t cat = fork();
    if (cat == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execlp("cat", "cat", fifo.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return cat;
}

bool start_subject(Subject& s) {
    if (!s.fifo.empty()) {
        unlink(s.fifo.c_str());
        if (mkfifo(s.fifo.c_str(), 0600) != 0) return false;
        s.cat = start_reader(s.fifo);
    }
    return pty_start(s.t, s.binary, s.arguments);
}

void pump_all(std::vector<std::unique_ptr<Subject>>& subjects, int ms) {
    const int64_t end = monotonic_ns() + int64_t{ms} * 1000000;
    std::vector<pollfd> fds;
    do {
        fds.clear();
        // A master whose child has gone reports a hang-up at once: left out.
        for (auto& s : subjects) fds.push_back({s->t.output_ended ? -1 : s->t.master, POLLIN, 0});
        poll(fds.data(), fds.size(), 5);
        for (auto& s : subjects) pty_pump(s->t, 0);
    } while (monotonic_ns() < end);
}

template <typename Done>
bool wait_all(std::vector<std::unique_ptr<Subject>>& subjects, Done done) {
    const int64_t end = monotonic_ns() + int64_t{DEADLINE_MS} * 1000000;
    for (;;) {
        bool all = true;
        for (auto& s : subjects) all = all && done(*s);
        if (all) return true;
        if (monotonic_ns() > end) return false;
        pump_all(subjects, 5);
    }
}

// ---- The traced stretch --------------------------------------------------------

pid_t start_strace(pid_t pid, const std::string& file) {
    const pid_t strace = fork();
    if (strace == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        const std::string target = std::to_string(pid);
        execlp("strace", "strace", "-f", "-qq", "-ttt", "-s", "0", "-o", file.c_str(), "-p",
               target.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return strace;
}

// What each of the subject's descriptors leads to, by number.
std::map<int, std::string> descriptor_targets(pid_t pid) {
    std::map<int, std::string> targets;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* fds = opendir(dir.c_str())) {
        while (dirent* fd = readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            char target[512];
            const ssize_t n = readlink((dir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (n > 0) targets[std::atoi(fd->d_name)] = std::string(target, size_t(n));
        }
        closedir(fds);
    }
    return targets;
}

bool is_write_call(const std::string& name) {
    static const char* const writes[] = {"write", "writev", "pwrite64", "pwritev", "pwritev2",
                                         "send",  "sendto", "sendmsg",  "sendmmsg"};
    for (const char* w : writes)
        if (name == w) return true;
    return false;
}

// Counts the calls that began between `from` and `to` (the realtime clock,
// as strace -ttt prints it): all of them, and the write calls by target.
// strace notes the call it found the process in when it attached, so a trace
// with no line at all means it never did.
void count_calls(Subject& s, double from, double to, const std::map<int, std::string>& targets) {
    std::ifstream trace(s.trace_file);
    for (std::string line; std::getline(trace, line);) {
        std::istringstream fields(line);
        long pid = 0;
        double at = 0;
        std::string rest;
        if (!(fields >> pid >> at)) continue;
        s.traced = true;
        if (at < from || at >= to) continue;
        fields >> std::ws;
        std::getline(fields, rest);
        // A call resumed, a signal or an exit is no new call.
        if (rest.empty() || rest[0] == '<' || rest[0] == '+' || rest[0] == '-') continue;
        const size_t open = rest.find('(');
        if (open == std::string::npos) continue;
        ++s.calls;
        if (!is_write_call(rest.substr(0, open))) continue;
        const auto target = targets.find(std::atoi(rest.c_str() + open + 1));
        if (target == targets.end()) continue;
        if (target->second == s.fifo)
            ++s.stream_writes;
        else if (target->second.rfind("/dev/tty", 0) == 0 ||
                 target->second.rfind("/dev/pts/", 0) == 0)
            ++s.terminal_writes;
    }
    s.traced_seconds = to - from;
}

// ---- The figures -----------------------------------------------------------------

double per_second(long count, double seconds) { return seconds > 0 ? double(count) / seconds : 0; }

double cpu_percent(const Subject& s) {
    return 100.0 * (s.after.cpu_seconds - s.before.cpu_seconds) / s.seconds;
}

void print_row(const Subject& s) {
    char traced[96] = "        -        -         -";
    if (s.traced)
        std::snprintf(traced, sizeof traced, "%9.1f %8.1f %9.1f",
                      per_second(s.terminal_writes, s.traced_seconds),
                      per_second(s.stream_writes, s.traced_seconds),
                      per_second(s.calls, s.traced_seconds));
    std::printf("  %-22s %8.1f %s %9.1f %9.1f %8.4f\n", s.name.c_str(),
                per_second(s.after.wake_ups - s.before.wake_ups, s.seconds), traced,
                per_second(long(s.terminal_bytes), s.seconds),
                per_second(s.after.read_write_calls - s.before.read_write_calls, s.seconds),
                cpu_percent(s));
}

void print_heading() {
    std::printf("  %-22s %8s %9s %8s %9s %9s %9s %8s\n", "", "wake-ups", "writes/s", "writes/s",
                "calls/s", "bytes/s", "r+w/s", "CPU %");
    std::printf("  %-22s %8s %9s %8s %9s %9s %9s %8s\n", "", "a second", "terminal", "stream",
                "(strace)", "terminal", "(io)", "");
}

const Subject* find(const std::vector<std::unique_ptr<Subject>>& subjects, const Speed& speed,
                    const std::string& name) {
    for (const auto& s : subjects)
        if (s->speed == &speed && s->name == name) return s.get();
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s SECONDS PULSE_LOOP PROGRAM...\n", argv[0]);
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    // Tracing costs the machine much more than the subjects: a short stretch.
    const double traced_seconds = std::min(seconds, 5.0);
    const std::string pulse_loop = argv[2];
    char dir_template[] = "/tmp/wake_probe.XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }

    struct Design {
        const char* mode;
        const char* name;
    };
    const Design designs[] = {{"tick", "design (a)"}, {"due", "design (b)"}};
    std::vector<std::unique_ptr<Subject>> subjects;
    int number = 0;
    for (const Speed& speed : speeds()) {
        for (bool stream : {false, true}) {
            auto add = [&](const std::string& name, const std::string& binary,
                           std::vector<std::string> arguments, bool is_program) {
                auto s = std::make_unique<Subject>();
                s->name = name + (stream ? " --pulses" : "");
                s->binary = binary;
                s->speed = &speed;
                s->is_program = is_program;
                const std::string base = std::string(dir) + "/" + std::to_string(++number);
                s->trace_file = base + ".strace";
                if (stream) {
                    s->fifo = base + ".fifo";
                    arguments.push_back(is_program ? "--pulses=" + s->fifo : s->fifo);
                }
                s->arguments = arguments;
                subjects.push_back(std::move(s));
            };
            for (int i = 3; i < argc; ++i) {
                const std::string binary = argv[i];
                add(binary.substr(binary.rfind('/') + 1), binary, {}, true);
            }
            for (const Design& d : designs)
                add(d.name, pulse_loop, {d.mode, speed.rate, speed.n, speed.field}, false);
        }
    }

    std::printf(
        "== the wait between pulses: %zu subjects at once, %.0f s untraced, then %.0f s under "
        "strace\n",
        subjects.size(), seconds, traced_seconds);
    std::printf(
        "  design (a): sleeps to every tick edge; at each pulse one write to the terminal, one to "
        "the stream\n"
        "  design (b): sleeps until the next pulse is due; one write to each a wake-up (the "
        "limit)\n"
        "  --pulses: to a FIFO read by cat >/dev/null; writes and calls/s: strace, the second "
        "stretch;\n"
        "  r+w/s: syscr + syscw of /proc/PID/io in the first, a lower bound on the calls, "
        "untraced\n");
    for (auto& s : subjects) {
        if (!start_subject(*s)) {
            std::printf("%s did not start\n", s->name.c_str());
            return 1;
        }
    }
    // The programs start at 1.0; then the keys to each one's speed.
    auto start_speed = [](const Subject& s) { return s.is_program ? " 1.0" : s.speed->field; };
    bool shown = wait_all(subjects, [&](const Subject& s) { return at_rest(s, start_speed(s)); });
    for (auto& s : subjects)
        if (shown && s->is_program && !s->speed->keys.empty()) send_bytes(s->t, s->speed->keys);
    shown =
        shown && wait_all(subjects, [](const Subject& s) { return at_rest(s, s.speed->field); });
    if (!shown) {
        for (auto& s : subjects)
            if (!at_rest(*s, s->speed->field))
                std::printf("%s at %s did not come to rest:\n%s", s->name.c_str(), s->speed->field,
                            screen_dump(s->t).c_str());
        return 1;
    }
    pump_all(subjects, 1000);  // the presses' backlog of lines and their cut bursts pass

    // The untraced stretch.
    for (auto& s : subjects) {
        s->before = usage_of(s->t.pid);
        s->t.on_output = [p = s.get()](const char*, size_t length) { p->terminal_bytes += length; };
    }
    const int64_t start = monotonic_ns();
    pump_all(subjects, int(seconds * 1000));
    const double elapsed = double(monotonic_ns() - start) / 1e9;
    for (auto& s : subjects) {
        s->after = usage_of(s->t.pid);
        s->seconds = elapsed;
        s->t.on_output = nullptr;
    }

    // The traced stretch: strace attaches to all, the counting starts once it had the time to.
    for (auto& s : subjects) s->strace = start_strace(s->t.pid, s->trace_file);
    pump_all(subjects, 500);
    const double traced_from = realtime_seconds();
    pump_all(subjects, int(traced_seconds * 1000));
    const double traced_to = realtime_seconds();
    bool any_traced = false;
    for (auto& s : subjects) {
        const std::map<int, std::string> targets = descriptor_targets(s->t.pid);
        kill(s->strace, SIGINT);
        int status = 0;
        waitpid(s->strace, &status, 0);
        count_calls(*s, traced_from, traced_to, targets);
        any_traced = any_traced || s->traced;
        unlink(s->trace_file.c_str());
    }

    for (const Speed& speed : speeds()) {
        std::printf("At %s (%s):\n", speed.field[0] == ' ' ? speed.field + 1 : speed.field,
                    speed.period);
        print_heading();
        for (auto& s : subjects)
            if (s->speed == &speed) print_row(*s);
    }
    if (!any_traced) std::printf("  (no strace: install it for the writes and the system calls)\n");
    std::printf(
        "CPU of each program over that of each design at the same speed, the same stream or "
        "none:\n");
    for (const Speed& speed : speeds()) {
        if (!speed.compared) continue;
        for (int i = 3; i < argc; ++i) {
            const std::string binary = argv[i];
            for (const char* stream : {"", " --pulses"}) {
                const std::string name = binary.substr(binary.rfind('/') + 1) + stream;
                const Subject* program = find(subjects, speed, name);
                const Subject* a = find(subjects, speed, std::string(designs[0].name) + stream);
                const Subject* b = find(subjects, speed, std::string(designs[1].name) + stream);
                if (!program || !a || !b) continue;
                std::printf("  at %-6s %-22s %6.2f x (a), %7.2f x (b)\n", speed.field, name.c_str(),
                            cpu_percent(*program) / cpu_percent(*a),
                            cpu_percent(*program) / cpu_percent(*b));
            }
        }
    }

    for (auto& s : subjects) send_key(s->t, VTERM_KEY_ESCAPE);
    wait_all(subjects, [](const Subject& s) { return s.t.exited; });
    for (auto& s : subjects) {
        pty_stop(s->t);
        if (s->cat > 0) {
            kill(s->cat, SIGTERM);
            waitpid(s->cat, nullptr, 0);
        }
        if (!s->fifo.empty()) unlink(s->fifo.c_str());
    }
    rmdir(dir);
    return 0;
}

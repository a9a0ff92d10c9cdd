// The weight of the program beside a small C program of the same job
// (bench/due_tick.c): how soon its first status reaches the terminal, its
// peak memory and its CPU at 1.0 and at 1000.1. Figures only; nothing here
// passes or fails. bench/lean.sh runs it.
//
//   lean_probe start ROUNDS REFERENCE PROGRAM...
//     ROUNDS rounds, one start of each subject a round, one after another in
//     an order that turns each round: the time from the child's last clock
//     reading before its exec to the moment the first bytes of the status
//     ("Такт") come out of the pty's master.
//   lean_probe run ROUNDS CPU_SECONDS MEMORY_SECONDS REFERENCE PROGRAM...
//     ROUNDS copies of each subject at 1.0, all at once (copy k of each
//     makes round k): peak resident memory (VmHWM) read after MEMORY_SECONDS,
//     and CPU from their second second to then; meanwhile, ROUNDS rounds at
//     1000.1 one after another, each every subject at once: CPU over
//     CPU_SECONDS after a second's settling. CPU is the scheduler's time of
//     all the process's threads (/proc/PID/task/*/schedstat), a round's the
//     median of its windows (5 s at 1.0, 1 s at 1000.1). The subjects of a
//     round share one processor, each round its own, and start a fraction of
//     their period apart, so that they take turns on it.
//
// Each subject runs on a pty of its own, which this program reads and drops.
// REFERENCE is due_tick (told the speed as "18 1 1.0" and "1 56 1000.1"), each
// PROGRAM a binary of pulsegen (at 1000.1 through --speed=1000.1). Every
// figure is printed as min / median / max over the rounds, and beside it the
// subject's ratio to the reference within each round, min / median / max.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

int64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

const char STATUS_START[] = "\xd0\xa2\xd0\xb0\xd0\xba\xd1\x82";  // "Такт" in UTF-8

struct Child {
    pid_t pid = -1;
    int master = -1;
    int64_t exec_ns = 0;      // its last clock reading before the exec
    int64_t status_ns = 0;    // when the first bytes of the status came out; 0 until then
    std::string start_bytes;  // what came before and with them
    double window_cpu = 0;    // CPU seconds at the start of the window under way
    int64_t window_ns = 0;    // when it began; 0 before the first
    std::vector<double> window_percent;  // CPU of each window so far, % of a core
};

// Where each child notes its clock reading just before its exec.
int64_t* exec_readings = nullptr;
constexpr int MAX_CHILDREN = 1024;
int children_started = 0;

// The processor each new child is held to; -1: wherever the scheduler puts it.
int pinned_cpu = -1;

Child spawn(const std::vector<std::string>& words) {
    Child c;
    int slave = -1;
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    if (openpty(&c.master, &slave, nullptr, nullptr, &size) != 0) {
        std::perror("lean_probe: openpty");
        std::exit(1);
    }
    const int slot = children_started++ % MAX_CHILDREN;
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    c.pid = fork();
    if (c.pid == 0) {
        if (pinned_cpu >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(pinned_cpu, &one);
            sched_setaffinity(0, sizeof one, &one);
        }
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);
        close_range(3, ~0U, 0);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        exec_readings[slot] = int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(slave);
    fcntl(c.master, F_SETFL, O_NONBLOCK);
    fcntl(c.master, F_SETFD, FD_CLOEXEC);
    if (c.pid < 0) {
        std::perror("lean_probe: fork");
        std::exit(1);
    }
    // The child has written its reading before any byte of its own comes out.
    c.exec_ns = -slot - 1;
    return c;
}

// Reads what every child has sent within the time left until `deadline_ns`.
void pump_until(std::vector<Child*>& children, int64_t deadline_ns) {
    for (;;) {
        std::vector<pollfd> fds;
        for (Child* c : children)
            if (c->master >= 0) fds.push_back({c->master, POLLIN, 0});
        const int64_t rest = deadline_ns - now_ns();
        if (rest <= 0) return;
        const timespec limit{time_t(rest / 1000000000), long(rest % 1000000000)};
        if (ppoll(fds.data(), fds.size(), &limit, nullptr) <= 0) continue;
        const int64_t at = now_ns();
        for (Child* c : children) {
            if (c->master < 0) continue;
            char bytes[4096];
            for (ssize_t n; (n = read(c->master, bytes, sizeof bytes)) > 0;) {
                if (c->status_ns == 0) {
                    c->start_bytes.append(bytes, size_t(n));
                    if (c->start_bytes.find(STATUS_START) != std::string::npos) c->status_ns = at;
                }
            }
        }
    }
}

// Waits until the first bytes of `c`'s status have come; false after 5 s.
bool wait_for_status(Child& c) {
    std::vector<Child*> one{&c};
    const int64_t deadline = now_ns() + 5000000000;
    while (c.status_ns == 0 && now_ns() < deadline)
        pump_until(one, std::min(deadline, now_ns() + 1000000));
    if (c.exec_ns < 0) c.exec_ns = exec_readings[-c.exec_ns - 1];
    return c.status_ns != 0;
}

void stop(Child& c) {
    if (c.pid > 0) {
        kill(c.pid, SIGTERM);
        const int64_t deadline = now_ns() + 1000000000;
        int status = 0;
        while (waitpid(c.pid, &status, WNOHANG) == 0) {
            if (now_ns() > deadline) {
                kill(c.pid, SIGKILL);
                waitpid(c.pid, &status, 0);
                break;
            }
            char bytes[4096];
            while (read(c.master, bytes, sizeof bytes) > 0) {
            }
            usleep(1000);
        }
        c.pid = -1;
    }
    if (c.master >= 0) close(c.master);
    c.master = -1;
}

double cpu_seconds(pid_t pid) {
    double total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream sched(tasks + "/" + entry->d_name + "/schedstat");
        double runtime_ns = 0;
        if (sched >> runtime_ns) total += runtime_ns / 1e9;
    }
    closedir(dir);
    return total;
}

long status_kb(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size());
    return -1;
}

// A round's CPU is the median of its windows, so that a pause of the whole
// machine (a virtual one stops now and then for some ms) that falls into
// one window counts as little as it should.
constexpr int64_t FAST_WINDOW_NS = 1000000000;     // 18 wake-ups at 1000.1
constexpr int64_t RESTING_WINDOW_NS = 5000000000;  // 5 at 1.0

struct Spread {
    double min, median, max;
};

Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {values.front(), median, values.back()};
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

void take_window(Child& c) {
    const int64_t now = now_ns();
    const double cpu = cpu_seconds(c.pid);
    if (c.window_ns != 0)
        c.window_percent.push_back(100 * (cpu - c.window_cpu) / (double(now - c.window_ns) / 1e9));
    c.window_cpu = cpu;
    c.window_ns = now;
}

// One figure's line for each subject: its spread over the rounds, and for
// the programs the spread of their ratios to the reference within a round
// (of one round, the value and the ratio alone).
void print_figure(const std::vector<std::string>& names,
                  const std::vector<std::vector<double>>& values, const char* unit,
                  const char* format) {
    for (size_t s = 0; s < names.size(); ++s) {
        const Spread v = spread(values[s]);
        const bool one = values[s].size() == 1;  // one round: its value, and its ratio
        std::printf("  %-17s ", names[s].c_str());
        std::printf(format, v.min);
        if (!one) {
            std::printf(" / ");
            std::printf(format, v.median);
            std::printf(" / ");
            std::printf(format, v.max);
        }
        std::printf(" %s", unit);
        if (s > 0) {
            std::vector<double> ratios;
            for (size_t r = 0; r < values[s].size(); ++r)
                ratios.push_back(values[s][r] / values[0][r]);
            const Spread q = spread(ratios);
            if (one)
                std::printf("   ratio %.2f", q.median);
            else
                std::printf("   ratio %.2f / %.2f / %.2f", q.min, q.median, q.max);
        }
        std::printf("\n");
    }
}

std::vector<std::string> words_at(const std::string& subject, bool reference, bool fast) {
    if (reference)
        return fast ? std::vector<std::string>{subject, "1", "56", "1000.1"}
                    : std::vector<std::string>{subject, "18", "1", "1.0"};
    return fast ? std::vector<std::string>{subject, "--speed=1000.1"}
                : std::vector<std::string>{subject};
}

int start_figures(int rounds, const std::vector<std::string>& subjects) {
    std::vector<std::string> names;
    for (const std::string& s : subjects) names.push_back(base_name(s));
    std::vector<std::vector<double>> ms(subjects.size());
    for (int r = 0; r < rounds; ++r) {
        for (size_t k = 0; k < subjects.size(); ++k) {
            const size_t s = (k + size_t(r)) % subjects.size();
            Child c = spawn(words_at(subjects[s], s == 0, false));
            if (!wait_for_status(c)) {
                std::fprintf(stderr, "lean_probe: %s showed no status within 5 s\n",
                             names[s].c_str());
                return 1;
            }
            ms[s].push_back(double(c.status_ns - c.exec_ns) / 1e6);
            stop(c);
        }
    }
    std::printf(
        "Start, from exec to the first status bytes on the pty, %d rounds (min / median / max):\n",
        rounds);
    print_figure(names, ms, "ms", "%.3f");
    return 0;
}

// A round's subjects share one processor, each round its own: they wake in
// the same conditions, whatever else the machine does. Their starts are
// spread over a wake-up's period, so that they take turns, not queue.
int round_cpu(int round) {
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    return processors > 1 ? int(1 + round % (processors - 1)) : 0;
}

int run_figures(int rounds, double cpu_seconds_each, double memory_seconds,
                const std::vector<std::string>& subjects) {
    std::vector<std::string> names;
    for (const std::string& s : subjects) names.push_back(base_name(s));
    const size_t n = subjects.size();

    // The copies at rest at 1.0, all at once: their memory, and their CPU
    // from a second after their start (each at rest sleeps a second at a
    // time, so the longer stretch).
    std::vector<Child> resting(n * size_t(rounds));
    std::vector<Child*> all;
    for (size_t s = 0; s < n; ++s) {
        for (int r = 0; r < rounds; ++r) {
            pinned_cpu = round_cpu(r);
            resting[size_t(r) * n + s] = spawn(words_at(subjects[s], s == 0, false));
            all.push_back(&resting[size_t(r) * n + s]);
        }
        pump_until(all, now_ns() + int64_t(1e9 / double(n)));  // a second between wake-ups
    }
    const int64_t memory_due = now_ns() + int64_t(memory_seconds * 1e9);
    pump_until(all, now_ns() + 1000000000);
    for (Child& c : resting) take_window(c);
    int64_t resting_window_due = now_ns() + RESTING_WINDOW_NS;
    std::vector<std::vector<double>> peak_kb(n), cpu_slow(n);
    bool memory_read = false;
    auto read_memory = [&] {
        for (int r = 0; r < rounds; ++r)
            for (size_t s = 0; s < n; ++s) {
                Child& c = resting[size_t(r) * n + s];
                peak_kb[s].push_back(double(status_kb(c.pid, "VmHWM")));
                cpu_slow[s].push_back(spread(c.window_percent).median);
                stop(c);
            }
        memory_read = true;
    };
    auto pump = [&](int64_t deadline) {
        while (!memory_read && std::min(memory_due, resting_window_due) < deadline) {
            const bool memory_first = memory_due <= resting_window_due;
            pump_until(all, memory_first ? memory_due : resting_window_due);
            if (memory_first) {
                read_memory();
            } else {
                for (Child& c : resting) take_window(c);
                resting_window_due += RESTING_WINDOW_NS;
            }
        }
        pump_until(all, deadline);
    };

    // Beside them, the rounds at 1000.1 one after another.
    std::vector<std::vector<double>> cpu_fast(n);
    for (int r = 0; r < rounds; ++r) {
        std::vector<Child> running(n);
        pinned_cpu = round_cpu(r);
        for (size_t s = 0; s < n; ++s) {
            running[s] = spawn(words_at(subjects[s], s == 0, true));
            all.push_back(&running[s]);
            pump_until(all, now_ns() + int64_t(54925000 / double(n)));  // a tick between them
        }
        pump(now_ns() + 1000000000);
        for (Child& c : running) take_window(c);
        const int64_t begin = now_ns();
        for (int w = 1; w <= int(cpu_seconds_each); ++w) {
            pump(begin + w * FAST_WINDOW_NS);
            for (Child& c : running) take_window(c);
        }
        for (size_t s = 0; s < n; ++s)
            cpu_fast[s].push_back(spread(running[s].window_percent).median);
        for (Child& c : running) stop(c);
        all.resize(all.size() - running.size());
    }
    if (!memory_read) pump(memory_due + 1);

    std::printf("Peak resident memory (VmHWM) at 1.0 after %.0f s, %d copies of each at once:\n",
                memory_seconds, rounds);
    print_figure(names, peak_kb, "kB", "%.0f");
    std::printf(
        "CPU at 1.0, the same copies from their second second on, median of windows of %d s:\n",
        int(RESTING_WINDOW_NS / 1000000000));
    print_figure(names, cpu_slow, "% of a core", "%.4f");
    std::printf(
        "CPU at 1000.1, %d rounds of %.0f s one after another, each every subject at once, "
        "median of windows of 1 s:\n",
        rounds, cpu_seconds_each);
    print_figure(names, cpu_fast, "% of a core", "%.4f");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    exec_readings =
        static_cast<int64_t*>(mmap(nullptr, MAX_CHILDREN * sizeof(int64_t), PROT_READ | PROT_WRITE,
                                   MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    setenv("TERM", "xterm-256color", 1);
    setenv("LANG", "C.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_CTYPE");
    signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "start" && argc >= 5)
        return start_figures(std::atoi(argv[2]), std::vector<std::string>(argv + 3, argv + argc));
    if (mode == "run" && argc >= 7)
        return run_figures(std::atoi(argv[2]), std::atof(argv[3]), std::atof(argv[4]),
                           std::vector<std::string>(argv + 5, argv + argc));
    std::fprintf(stderr,
                 "usage: lean_probe start ROUNDS REFERENCE PROGRAM...\n"
                 "       lean_probe run ROUNDS CPU_SECONDS MEMORY_SECONDS REFERENCE PROGRAM...\n");
    return 2;
}

#include "jack_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace {

int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

pid_t spawn(const std::vector<std::string>& argv, int output, const std::string& errors) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test stopped by its time limit leaves nothing running
    if (output >= 0) dup2(output, STDOUT_FILENO);
    const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, STDERR_FILENO);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    std::vector<char*> words;
    for (const std::string& w : argv) words.push_back(const_cast<char*>(w.c_str()));
    words.push_back(nullptr);
    execvp(words[0], words.data());
    _exit(127);
}

std::string read_whole(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[4096];
    for (ssize_t n; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    if (fd >= 0) close(fd);
    return text;
}

bool reap(pid_t pid, int ms) {
    const int64_t until = now_ms() + ms;
    while (now_ms() < until) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
        usleep(5000);
    }
    return false;
}

// True when it took SIGKILL, sent or not.
bool end(pid_t& pid, int signal) {
    if (pid <= 0) return false;
    kill(pid, signal);
    bool killed = signal == SIGKILL;
    if (!reap(pid, 5000)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        killed = true;
    }
    pid = -1;
    return killed;
}

}  // namespace

// One try: the server under `name`, up and taking clients (10 s at most).
bool JackServer::start_once() {
    const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    server = spawn({"jackd", "--no-realtime", "-n", name, "-d", "dummy", "-r", std::to_string(RATE),
                    "-p", std::to_string(PERIOD)},
                   log_fd, log);
    close(log_fd);
    // jack_wait says "Server is available" once the server takes clients; a
    // server that has made its socket but is not yet ready fails it at once.
    const int64_t until = now_ms() + 10000;
    while (now_ms() < until && waitpid(server, nullptr, WNOHANG) == 0) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) break;
        const pid_t wait = spawn({"jack_wait", "-s", name, "-w", "-t", "10"}, ends[1], "/dev/null");
        close(ends[1]);
        std::string said;
        char buffer[256];
        for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) said.append(buffer, size_t(n));
        close(ends[0]);
        waitpid(wait, nullptr, 0);
        if (said.find("available") != std::string::npos) return waitpid(server, nullptr, WNOHANG) == 0;
        usleep(100000);
    }
    end(server, SIGTERM);
    return false;
}

bool JackServer::start() {
    name = "pulsegen-test-" + std::to_string(getpid());
    log = "/tmp/" + name + ".log";
    unlink(log.c_str());
    setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    // JACK's registry holds 8 servers: beside the whole suite, the other
    // tests' servers may fill it for a while ("Too many servers already
    // active"). Tried again for a minute then.
    const int64_t until = now_ms() + 60000;
    while (!start_once()) {
        if (read_whole(log).find("Too many servers") == std::string::npos || now_ms() > until) return false;
        unlink(log.c_str());
        usleep(500000);
    }
    return true;
}

// One try: the recorder up, its ports made ("ready"); false when it ended first or took 5 s.
bool JackServer::start_recorder_once() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    recorder = spawn({JACK_RECORDER_PATH, "rec"}, ends[1], log);
    close(ends[1]);
    recorder_out = ends[0];
    fcntl(recorder_out, F_SETFL, O_NONBLOCK);
    const int64_t until = now_ms() + 5000;
    while (now_ms() < until) {
        take();
        if (recorded.find("ready\n") != std::string::npos) return true;
        if (waitpid(recorder, nullptr, WNOHANG) == recorder) {
            recorder = -1;
            break;
        }
        pollfd entry{recorder_out, POLLIN, 0};
        poll(&entry, 1, 50);
    }
    stop_recorder();
    return false;
}

bool JackServer::start_recorder() {
    // Right after jack_wait has left, jackd may still be telling its clients
    // of that, and refuse a new one ("Cannot notify add client"): beside the
    // whole suite this happens now and then. The recorder is tried again then.
    for (int attempt = 0; attempt < 4; ++attempt) {
        recorded.clear();
        if (start_recorder_once()) return true;
        usleep(300000);
    }
    return false;
}

void JackServer::take() {
    char buffer[65536];
    for (ssize_t n; recorder_out >= 0 && (n = read(recorder_out, buffer, sizeof buffer)) > 0;)
        recorded.append(buffer, size_t(n));
}

void JackServer::stop_recorder() {
    if (recorder > 0) {
        kill(recorder, SIGTERM);
        const int64_t until = now_ms() + 3000;
        while (now_ms() < until && waitpid(recorder, nullptr, WNOHANG) != recorder) {
            take();
            usleep(5000);
        }
        take();
        end(recorder, SIGKILL);
    }
    if (recorder_out >= 0) {
        take();
        close(recorder_out);
        recorder_out = -1;
    }
}

void JackServer::end_server(int signal) {
    // A server that was killed keeps its entry in JACK's registry of servers,
    // which holds 8: a server of the same name takes it back, and gives it up
    // when it ends of its own accord.
    if (end(server, signal) && start_once()) end(server, SIGTERM);
    // A server that was killed leaves its socket and semaphores behind.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored)) {
        const std::string file = entry.path().filename().string();
        if (file.find("_" + name + "_") != std::string::npos) std::filesystem::remove(entry.path(), ignored);
    }
}

JackServer::~JackServer() {
    stop_recorder();
    if (server > 0) end_server(SIGTERM);
    if (!log.empty()) unlink(log.c_str());
}

std::vector<HeardSound> JackServer::sounds() const {
    std::vector<HeardSound> all;
    std::istringstream lines(recorded);
    std::string kind;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        HeardSound s{};
        if (words >> kind && kind == "A" && words >> s.frame >> s.length >> s.cycles) all.push_back(s);
    }
    return all;
}

std::vector<HeardByte> JackServer::bytes() const {
    std::vector<HeardByte> all;
    std::istringstream lines(recorded);
    std::string kind;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        HeardByte b{};
        if (words >> kind && kind == "M" && words >> b.frame >> std::hex >> b.byte) all.push_back(b);
    }
    return all;
}

int JackServer::xruns() const {
    int count = 0;
    std::istringstream lines(recorded);
    for (std::string line; std::getline(lines, line);) count += line == "X";
    return count;
}

std::vector<std::pair<double, double>> JackServer::readings() const {
    std::vector<std::pair<double, double>> points;
    std::istringstream lines(recorded);
    std::string kind;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        long long frame = 0, usecs = 0;
        if (words >> kind && kind == "T" && words >> frame >> usecs) points.push_back({double(usecs), double(frame)});
    }
    return points;
}

namespace {

// Linear between the two readings around `x` (or the nearest two), of `points` sorted by `x`.
double between(const std::vector<std::pair<double, double>>& points, double x, bool by_frame) {
    if (points.size() < 2) return 0;
    size_t i = 1;
    const auto key = [&](size_t j) { return by_frame ? points[j].second : points[j].first; };
    const auto value = [&](size_t j) { return by_frame ? points[j].first : points[j].second; };
    while (i + 1 < points.size() && key(i) < x) ++i;
    return value(i - 1) + (x - key(i - 1)) * (value(i) - value(i - 1)) / (key(i) - key(i - 1));
}

}  // namespace

double JackServer::frame_at(double usecs) const { return between(readings(), usecs, false); }

double JackServer::usecs_at(double frame) const { return between(readings(), frame, true); }

double JackServer::largest_step() const {
    const std::vector<std::pair<double, double>> points = readings();
    if (points.size() < 2) return 0;
    const double rate = measured_rate() / 1e6;
    double mean = 0;
    for (const auto& [x, y] : points) mean += y - (x - points[0].first) * rate;
    mean /= double(points.size());
    double largest = 0;
    for (const auto& [x, y] : points) largest = std::max(largest, std::fabs(y - (x - points[0].first) * rate - mean));
    return largest;
}

double JackServer::measured_rate() const {
    const std::vector<std::pair<double, double>> points = readings();
    if (points.size() < 2) return 0;
    const double x0 = points.front().first, y0 = points.front().second;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    const double n = double(points.size());
    for (const auto& [x, y] : points) {
        sx += (x - x0) / 1e6;
        sy += y - y0;
        sxx += (x - x0) / 1e6 * (x - x0) / 1e6;
        sxy += (x - x0) / 1e6 * (y - y0);
    }
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

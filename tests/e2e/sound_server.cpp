/*
 * Runs a private PulseAudio server as a child process, records what its null sink plays, and
 * measures the result. SoundServer::start() comes first: it sets the environment through which
 * parec later finds the server, and the folder that holds the log. After start_recording() the
 * caller has to keep calling Recording::take(), which fills the bytes and the arrival times
 * together; samples() and rate() only read these. sounds_in() then cuts the samples into runs that
 * is_clicks() checks one at a time.
 */
#include "sound_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "pty_terminal.hpp"

namespace {

constexpr int RATE = 48000;

int64_t ms_since(int64_t start_ns) { return (monotonic_ns() - start_ns) / 1000000; }

// Polls every 10 ms, since waitpid itself has no time limit. True means the child has been
// collected and its pid may be reused by the system; false leaves the waiting to the caller.
bool reap(pid_t pid, int ms) {
    const int64_t start = monotonic_ns();
    int status;
    while (ms_since(start) < ms) {
        if (waitpid(pid, &status, WNOHANG) == pid) return true;
        usleep(10000);
    }
    return false;
}

// A socket file appears at bind, before anything listens on it, so only a connection that succeeds
// shows the server is ready.
bool accepts(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

}  // namespace

pid_t spawn(const std::vector<std::string>& argv, int output, const std::string& errors) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // A test stopped by its time limit leaves no server or recorder behind:
    // a recorder left running would fill the disk.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The copy made by dup2 does not inherit close-on-exec, so it survives execvp while the
    // original pipe ends, opened with O_CLOEXEC, vanish.
    if (output >= 0) dup2(output, STDOUT_FILENO);
    // Server and recorder share one log; O_APPEND puts each write at its end instead of over the
    // other's.
    const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, STDERR_FILENO);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    std::vector<char*> words;
    for (const std::string& w : argv) words.push_back(const_cast<char*>(w.c_str()));
    words.push_back(nullptr);
    execvp(words[0], words.data());
    // Unlike exit, _exit neither flushes the stdio buffers copied from the parent nor runs its
    // exit handlers.
    _exit(127);
}

void end_process(pid_t& pid, int signal) {
    // Beyond skipping a process already ended, this keeps kill from getting 0 or -1, which address
    // a whole group or every process within reach.
    if (pid <= 0) return;
    kill(pid, signal);
    if (!reap(pid, 3000)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

// ---- The recording -------------------------------------------------------------------

void Recording::take() {
    char buffer[65536];
    // Ends when the pipe is empty for now (read gives -1, as start_recording() made it
    // non-blocking) or at end of file (0).
    for (ssize_t n; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;) {
        bytes.append(buffer, size_t(n));
        // A read may split a sample: 5 bytes count as 2 samples, and 3 more bring the total to 4.
        arrivals.push_back({monotonic_ns(), bytes.size() / 2});
    }
}

std::vector<int16_t> Recording::samples() const {
    std::vector<int16_t> all(sample_count());
    std::memcpy(all.data(), bytes.data(), all.size() * 2);
    return all;
}

double Recording::rate(int64_t from_ns, int64_t to_ns) const {
    std::vector<Arrival> used;
    for (const Arrival& a : arrivals)
        if (a.ns >= from_ns && a.ns <= to_ns) used.push_back(a);
    if (used.size() < 2) return 0;
    double mx = 0, my = 0;
    for (const Arrival& a : used) mx += double(a.ns - used[0].ns), my += double(a.samples);
    mx /= double(used.size()), my /= double(used.size());
    double sxx = 0, sxy = 0;
    for (const Arrival& a : used) {
        const double x = double(a.ns - used[0].ns) - mx;
        sxx += x * x, sxy += x * (double(a.samples) - my);
    }
    // The slope is in samples per nanosecond: 480 samples every 10,000,000 ns give 0.000048, hence
    // 48000 a second.
    return sxy / sxx * 1e9;
}

// ---- The server ------------------------------------------------------------------------

bool SoundServer::start() {
    char name[] = "/tmp/pulsegen_sound_server.XXXXXX";
    if (mkdtemp(name) == nullptr) return false;
    dir = name;
    // These change the calling process itself, so that every child spawned later inherits them.
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    setenv("HOME", dir.c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + socket()).c_str(), 1);
    std::ofstream(dir + "/server.pa")
        << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket() << "\n"
        << "load-module module-null-sink sink_name=clicks rate=48000 channels=1 format=s16le\n"
        << "set-default-sink clicks\n";
    server = spawn({"pulseaudio", "-n", "-F", dir + "/server.pa", "--daemonize=no",
                    "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr"},
                   -1, log());
    const int64_t start = monotonic_ns();
    while (ms_since(start) < 10000) {
        if (accepts(socket())) return true;
        if (waitpid(server, nullptr, WNOHANG) == server) break;
        usleep(20000);
    }
    return false;
}

bool SoundServer::start_recording() {
    if (recording.fd >= 0) close(recording.fd);
    recording = Recording{};
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return false;
    recorder = spawn({"parec", "--device=clicks.monitor", "--rate=48000", "--channels=1",
                      "--format=s16le", "--raw", "--latency-msec=10"},
                     pipe_ends[1], log());
    // While this end stayed open here, reads could not report end of file after parec exits.
    close(pipe_ends[1]);
    recording.fd = pipe_ends[0];
    fcntl(recording.fd, F_SETFL, O_NONBLOCK);
    fcntl(recording.fd, F_SETPIPE_SZ, 1 << 20);  // 10 s of sound, while the caller is busy
    const int64_t start = monotonic_ns();
    while (ms_since(start) < 8000 && recording.sample_count() < size_t(RATE / 2)) {
        usleep(5000);
        recording.take();
    }
    return recording.sample_count() >= size_t(RATE / 2);
}

void SoundServer::stop_recording() {
    // Gives sound still on its way time to reach the pipe; the second take() collects what parec
    // wrote before it ended.
    usleep(200000);
    recording.take();
    end_process(recorder, SIGINT);
    recording.take();
}

void SoundServer::end_server(int signal) { end_process(server, signal); }

SoundServer::~SoundServer() {
    if (recording.fd >= 0) close(recording.fd);
    end_process(recorder, SIGKILL);
    end_process(server, SIGKILL);
    // Comes after both children are gone, so that neither writes into the folder during its
    // removal.
    if (!dir.empty()) (void)!std::system(("rm -rf '" + dir + "'").c_str());
}

// ---- What a recording holds ------------------------------------------------------------

std::vector<Sound> sounds_in(const std::vector<int16_t>& samples) {
    std::vector<Sound> sounds;
    // Only an exact 0 ends a sound, so a swing from + to - stays within one: 0, 5, -5, 0 gives
    // start 1, length 2.
    for (size_t i = 0; i < samples.size();) {
        if (samples[i] == 0) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < samples.size() && samples[end] != 0) ++end;
        sounds.push_back({i, end - i});
        i = end;
    }
    return sounds;
}

bool is_clicks(const std::vector<int16_t>& samples, const Sound& sound, size_t cycles) {
    if (sound.length != 24 * cycles) return false;
    for (size_t i = 0; i < sound.length; ++i)
        if (samples[sound.start + i] != (i % 24 < 12 ? 16384 : -16384)) return false;
    return true;
}

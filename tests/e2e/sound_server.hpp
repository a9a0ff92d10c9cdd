// A sound server of the caller's own, for tests and benchmarks of --click:
// PulseAudio in user mode with a null sink at 48 kHz, one channel, 16-bit,
// its socket and runtime folder in a temporary folder, so that nothing of the
// machine's own is used; the environment points ALSA's "pulse" device (of
// libasound2-plugins), parec and pacat at it. parec records the sink's
// monitor, read as it comes, so that the recording's own clock can be set
// against the monotonic one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// What parec sends: the samples, and when each read brought how many.
struct Recording {
    int fd = -1;
    std::string bytes;
    struct Arrival {
        int64_t ns;      // monotonic
        size_t samples;  // all so far
    };
    std::vector<Arrival> arrivals;

    /// Reads whatever has come, without waiting.
    void take();
    size_t sample_count() const { return bytes.size() / 2; }
    std::vector<int16_t> samples() const;
    /// Samples a second by the monotonic clock from `from_ns` to `to_ns`: a
    /// line through the arrivals (least squares); 0 without two of them. A
    /// null sink's clock is the server's own reckoning of 48 kHz, which need
    /// not be the monotonic clock's, nor the same while a client plays.
    double rate(int64_t from_ns, int64_t to_ns) const;
};

struct SoundServer {
    std::string dir;
    pid_t server = -1;
    pid_t recorder = -1;
    Recording recording;

    std::string socket() const { return dir + "/native"; }
    std::string log() const { return dir + "/server.log"; }

    /// The folder, the environment, and the server ready on its socket.
    bool start();
    /// parec on the sink's monitor, the sink playing no stream; ready once
    /// half a second has been recorded.
    bool start_recording();
    /// The rest of the recording; parec (and the silence, if any) end.
    void stop_recording();
    /// Ends the server by `signal`.
    void end_server(int signal);
    ~SoundServer();
};

/// A run of samples that are not silence.
struct Sound {
    size_t start;   // its first sample
    size_t length;  // samples up to the next silence
};

std::vector<Sound> sounds_in(const std::vector<int16_t>& samples);
/// True when `sound` is `cycles` cycles of the click back to back: 12
/// samples of +16384, 12 of -16384, each.
bool is_clicks(const std::vector<int16_t>& samples, const Sound& sound, size_t cycles);

/// Starts `argv` with standard output into `output` (if not -1) and standard
/// error appended to the file `errors`; its pid.
pid_t spawn(const std::vector<std::string>& argv, int output, const std::string& errors);
/// Sends `signal`, waits 3 s at most, then SIGKILL; `pid` becomes -1.
void end_process(pid_t& pid, int signal);

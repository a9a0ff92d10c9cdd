// A JACK server of the caller's own, for the tests and benchmarks of --jack:
// jackd2 on its dummy backend at 48 kHz with 1024-frame periods, not in
// real time, under a name of its own (JACK_DEFAULT_SERVER points everything
// started from here at it), and the tests' recorder (jack_recorder.cpp) as
// the client "rec", whose ports "rec:in" and "rec:midi" take what the
// program sends. The dummy backend's frames keep the system's time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

/// A run of sound the recorder heard: its first frame, its length, its cycles.
struct HeardSound {
    int64_t frame;
    int64_t length;
    int64_t cycles;
};

/// A MIDI byte the recorder got, at its frame.
struct HeardByte {
    int64_t frame;
    int byte;
};

struct JackServer {
    std::string name;  // the server's, unique to this process
    std::string log;   // the server's output and the recorder's standard error (/tmp/NAME.log)
    pid_t server = -1;
    pid_t recorder = -1;
    int recorder_out = -1;
    std::string recorded;  // the recorder's lines so far

    static constexpr int RATE = 48000;
    static constexpr int PERIOD = 1024;

    /// The server running and taking clients (10 s at most, a minute while
    /// JACK's registry is full); the environment points at it.
    bool start();
    bool start_once();
    bool start_recorder_once();
    /// The recorder as "rec", its ports ready (5 s at most).
    bool start_recorder();
    /// Reads what the recorder has written, without waiting.
    void take();
    /// Ends the recorder, once the last of what it heard is read.
    void stop_recorder();
    /// Ends the server by `signal`, and what it leaves in /dev/shm under its name.
    void end_server(int signal);
    /// Ends the recorder and the server; the log goes with them.
    ~JackServer();

    std::vector<HeardSound> sounds() const;
    std::vector<HeardByte> bytes() const;
    int xruns() const;
    /// The server's frames a second by the monotonic clock, fitted (least
    /// squares) to the recorder's readings of its cycles; 0 without two. The
    /// dummy backend sleeps a period's 21333 us between its cycles, which
    /// makes it some ppm off 48000.
    double measured_rate() const;
    /// The server's frame at `usecs` of its clock, interpolated between the
    /// recorder's readings (every 50 ms), or on from the nearest two.
    double frame_at(double usecs) const;
    /// The instant of `frame`, the same way.
    double usecs_at(double frame) const;
    /// How far the readings lie off one straight line at most, in frames: 0
    /// for a server whose frames keep the system's time, some for one whose
    /// cycles came late and stayed late.
    double largest_step() const;
    /// The readings, (usecs, frame), in order.
    std::vector<std::pair<double, double>> readings() const;
};

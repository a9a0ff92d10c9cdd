// --jack on both binaries, through a real JACK server of the test's own
// (jack_server.hpp: jackd2's dummy backend at 48 kHz, 1024-frame periods),
// heard by the tests' recorder, which notes every run of sound and every
// MIDI byte at its frame on the server's count. The stream (--pulses) says
// which tick each pulse belongs to; from it and the first click every place
// follows: tick k's first click lies (k - k0) x 2636.42 frames after the
// first one's, a burst's clicks back to back after it, and its n clocks
// spread evenly over the tick from the same frame. Besides: Start and Stop
// at the ways out, the refusals, a server killed mid-run, the signal mask of
// libjack's threads, the wake-ups at 1.0, and the binary that needs no
// libjack to start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "jack_server.hpp"
#include "pty_terminal.hpp"
#include "support.hpp"

namespace {

constexpr int DEADLINE_MS = 5000;
// A tick: 65536 / 1193182 s; in frames at 48 kHz, 2636.42.
constexpr double TICK_US = 54925.40115;
constexpr double NOMINAL_TICK_FRAMES = 2636.419255;
constexpr int CLICK_FRAMES = 24;

struct Pulse {
    int64_t tick;
    int64_t nth;  // within its tick, from 0
    int64_t of;   // the pulses of its tick
};

// The stream's lines, "N SECONDS", as pulses with their ticks.
std::vector<Pulse> pulses_in(const std::string& stream) {
    std::vector<Pulse> all;
    std::istringstream lines(stream);
    for (std::string line; std::getline(lines, line);) {
        long long n = 0, whole = 0, micro = 0;
        if (sscanf(line.c_str(), "%lld %lld.%6lld", &n, &whole, &micro) != 3) continue;
        const int64_t tick = tick_of(whole * 1000000 + micro);
        const int64_t nth = !all.empty() && all.back().tick == tick ? all.back().nth + 1 : 0;
        all.push_back({tick, nth, 0});
    }
    for (size_t i = all.size(); i-- > 0;)
        all[i].of = i + 1 < all.size() && all[i + 1].tick == all[i].tick ? all[i + 1].of : all[i].nth + 1;
    return all;
}

struct Jack : ::testing::TestWithParam<const char*> {
    std::string binary = GetParam();
    std::string name = binary.substr(binary.find_last_of('/') + 1);
    JackServer server;
    TempDir dir;
    std::string stream_path = dir.path + "/pulses.txt";
    PtyTerminal t;
    std::string terminal_bytes;

    void SetUp() override {
        ASSERT_TRUE(server.start()) << "jackd did not start (./build.sh test installs jackd2):\n"
                                    << read_file(server.log);
        ASSERT_TRUE(server.start_recorder()) << read_file(server.log);
    }

    void TearDown() override { pty_stop(t); }

    void start(std::vector<std::string> arguments) {
        arguments.push_back("--pulses=" + stream_path);
        ASSERT_TRUE(pty_start(t, binary, arguments));
        t.on_output = [this](const char* bytes, size_t length) {
            terminal_bytes.append(bytes, length);
            server.take();
        };
    }

    bool pump_until(const std::function<bool()>& done, int ms) {
        return wait_for(
            t,
            [&] {
                server.take();
                return done();
            },
            ms);
    }

    void run_for(int ms) {
        pump_until([] { return false; }, ms);
    }

    int shown_count() {
        std::smatch m;
        const std::string row = row_text(t, 1);
        if (!std::regex_match(row, m, std::regex("Такт: (-?[0-9]+)\\."))) return -1;
        return std::stoi(m[1].str());
    }

    void wait_for_status(const std::string& speed_field) {
        ASSERT_TRUE(pump_until([&] { return status_rows_shown(t, speed_field); }, DEADLINE_MS))
            << screen_dump(t) << read_file(server.log);
    }

    // Ends the program (Esc, or a signal) and the recorder; the exit's wait status.
    int end_with(int signal) {
        if (signal == 0) {
            send_key(t, VTERM_KEY_ESCAPE);
        } else {
            kill(t.pid, signal);
        }
        EXPECT_TRUE(wait_for_exit(t, DEADLINE_MS)) << screen_dump(t);
        server.stop_recorder();
        return t.wait_status;
    }

    // The line at exit about JACK, as the terminal got it; empty when none.
    std::string exit_line() const {
        const std::string start = name + ": --jack=";
        const size_t at = terminal_bytes.rfind(start);
        if (at == std::string::npos) return "";
        return terminal_bytes.substr(at, terminal_bytes.find('\r', at) - at);
    }

    // Every pulse of the stream is one click and one clock at its place, the
    // Start ahead of the first clock and the Stop after the last. The places
    // are the server's frames of the tick grid, through the server's own
    // readings of its cycles (as the recorder got them), from the first
    // click; the intervals in frames are those of 48 kHz wherever the
    // server's frames kept the system's time.
    enum class Ticks { ALIKE, CHANGING };
    // With CHANGING, the clocks of a tick whose count differs from the tick
    // before are not held to even places.
    void expect_every_pulse_at_its_place(Ticks ticks = Ticks::ALIKE) {
        const std::vector<Pulse> pulses = pulses_in(read_file(stream_path));
        const std::vector<HeardSound> sounds = server.sounds();
        const std::vector<HeardByte> bytes = server.bytes();
        ASSERT_GT(pulses.size(), 1u);
        std::vector<int64_t> clicks;
        for (const HeardSound& s : sounds) {
            EXPECT_EQ(s.length, CLICK_FRAMES * s.cycles) << "the sound at " << s.frame;
            for (int64_t i = 0; i < s.cycles; ++i) clicks.push_back(s.frame + CLICK_FRAMES * i);
        }
        std::vector<int64_t> clocks;
        for (const HeardByte& b : bytes)
            if (b.byte == 0xF8) clocks.push_back(b.frame);
        ASSERT_EQ(clicks.size(), pulses.size()) << server.recorded.substr(0, 2000);
        ASSERT_EQ(clocks.size(), pulses.size());
        ASSERT_GE(bytes.size(), 2u);
        EXPECT_EQ(bytes.front().byte, 0xFA);
        EXPECT_LE(bytes.front().frame, clocks.front());
        EXPECT_EQ(bytes.back().byte, 0xFC);
        EXPECT_GE(bytes.back().frame, clocks.back());
        EXPECT_NEAR(server.measured_rate(), 48000, 48000 * 100e-6) << "the server's rate";
        const bool steady = server.largest_step() <= 1.5;
        const int64_t k0 = pulses[0].tick;
        const double first_us = server.usecs_at(double(clicks[0]));
        double worst_click = 0, worst_clock = 0, worst_interval = 0;
        int64_t tick_first_clock = 0;
        for (size_t i = 0; i < pulses.size(); ++i) {
            const Pulse& p = pulses[i];
            const double tick_us = first_us + double(p.tick - k0) * TICK_US;
            const double tick_place = server.frame_at(tick_us);
            const double tick_frames = server.frame_at(tick_us + TICK_US) - tick_place;
            const double click_error = std::fabs(double(clicks[i]) - (tick_place + double(CLICK_FRAMES * p.nth)));
            const double clock_error = std::fabs(
                double(clocks[i]) - server.frame_at(tick_us + double(p.nth) * TICK_US / double(p.of)));
            if (p.nth == 0) tick_first_clock = clocks[i];
            const double spread_error =
                std::fabs(double(clocks[i] - tick_first_clock) - double(p.nth) * tick_frames / double(p.of));
            worst_click = std::max(worst_click, click_error);
            EXPECT_LE(click_error, 3.0) << "pulse " << i + 1 << " of tick " << p.tick;
            const size_t tick_first = i - size_t(p.nth);
            const bool changed = ticks == Ticks::CHANGING && tick_first > 0 && pulses[tick_first - 1].of != p.of;
            if (!changed) {
                worst_clock = std::max(worst_clock, clock_error);
                EXPECT_LE(clock_error, 3.0) << "pulse " << i + 1 << " of tick " << p.tick;
                EXPECT_LE(spread_error, 2.5) << "pulse " << i + 1 << " of tick " << p.tick;
            }
            if (i > 0 && p.nth == 0) {
                const size_t before = i - size_t(pulses[i - 1].nth) - 1;  // the tick before's first
                const double interval = double(clicks[i] - clicks[before]);
                const double error = std::fabs(interval - double(p.tick - pulses[before].tick) * NOMINAL_TICK_FRAMES);
                worst_interval = std::max(worst_interval, error);
                if (steady) {
                    EXPECT_LE(error, 3.0) << "the interval before pulse " << i + 1;
                }
            }
        }
        std::cout << "[ figures  ] " << pulses.size() << " pulses: each click within " << worst_click
                  << " frames of its place, each clock within " << worst_clock << ", each interval within "
                  << worst_interval << " of 48 kHz's; the server's frames "
                  << (steady ? "kept" : "did not keep") << " the system's time (largest step "
                  << server.largest_step() << " frames)\n";
    }
};

TEST_P(Jack, AtOneEveryPulseIsAClickAndAClockEighteenTicksAfterTheOneBefore) {
    start({"--jack=rec:in,rec:midi"});
    wait_for_status(" 1.0");
    ASSERT_TRUE(pump_until([&] { return shown_count() >= 5; }, 5 * 1200 + DEADLINE_MS));
    // libjack's threads keep every signal blocked: each reaches the program's own thread.
    DIR* tasks = opendir(("/proc/" + std::to_string(t.pid) + "/task").c_str());
    ASSERT_NE(tasks, nullptr);
    int threads = 0;
    for (dirent* task; (task = readdir(tasks)) != nullptr;) {
        if (task->d_name[0] == '.' || std::to_string(t.pid) == task->d_name) continue;
        ++threads;
        std::ifstream status("/proc/" + std::to_string(t.pid) + "/task/" + task->d_name + "/status");
        std::string line;
        while (std::getline(status, line) && line.rfind("SigBlk:", 0) != 0) {
        }
        const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGTSTP, SIGCONT})
            EXPECT_TRUE(blocked & (1ull << (signal - 1))) << "signal " << signal << " in " << line;
    }
    closedir(tasks);
    EXPECT_GE(threads, 1);
    // The main loop gains no wake-up from JACK: one a pulse, a few to spare.
    const long switches = voluntary_switches(t.pid);
    run_for(4000);
    EXPECT_LE(voluntary_switches(t.pid) - switches, 12) << "voluntary switches in 4 s at 1.0";
    const int status = end_with(0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    if (server.xruns() == 0) {
        EXPECT_EQ(exit_line(), "");
    }
    expect_every_pulse_at_its_place();
}

TEST_P(Jack, AtTheHighestSpeedEveryTicksBurstHoldsFiftySixCyclesATickAfterTheLast) {
    start({"--jack=rec:midi,rec:in", "--speed=1000.1"});
    wait_for_status("1000.1");
    run_for(2500);
    end_with(0);
    const std::vector<HeardSound> sounds = server.sounds();
    ASSERT_GT(sounds.size(), 30u);
    for (size_t i = 0; i < sounds.size(); ++i) EXPECT_EQ(sounds[i].cycles, 56) << "tick " << i;
    expect_every_pulse_at_its_place();
}

// "+" within the burst range counts the tick's pulses so far against the
// larger burst: the burst of 55 becomes one of 56. In the tick where that
// happens the 56th pulse comes after the other clocks were placed: its clock
// goes into the rest of the tick, and that tick's clocks are not spread
// evenly (the clicks still are back to back).
TEST_P(Jack, AChangeOfRateInTheMiddleKeepsEveryPulseOnTheGrid) {
    start({"--jack=rec:in,rec:midi", "--speed=998.1"});
    wait_for_status("998.1");
    run_for(1000);
    for (int i = 0; i < 20; ++i) send_bytes(t, "+");
    wait_for_status("1000.1");
    run_for(1000);
    end_with(0);
    const std::vector<HeardSound> sounds = server.sounds();
    ASSERT_FALSE(sounds.empty());
    EXPECT_EQ(sounds.front().cycles, 55);
    EXPECT_EQ(sounds.back().cycles, 56);
    expect_every_pulse_at_its_place(Ticks::CHANGING);
}

// Esc, the break key, an ending signal: the Stop after the last clock, each time.
TEST_P(Jack, EveryWayOutThatAllowsItEndsWithAStop) {
    struct Case {
        int signal;  // 0: Esc
        int exit_code;
        int by_signal;
    };
    const Case cases[] = {{0, 0, 0}, {SIGINT, 255, 0}, {SIGTERM, -1, SIGTERM}};
    for (const Case& c : cases) {
        SCOPED_TRACE("signal " + std::to_string(c.signal));
        if (c.signal != 0) {
            TearDown();
            t = PtyTerminal{};
            server.recorded.clear();
            ASSERT_TRUE(server.start_recorder());
        }
        terminal_bytes.clear();
        start({"--jack=rec:in,rec:midi", "--speed=18.0"});
        wait_for_status("18.0");
        run_for(1000);
        const int status = end_with(c.signal);
        if (c.by_signal != 0) {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), c.by_signal);
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
        }
        expect_every_pulse_at_its_place();
    }
}

TEST_P(Jack, AServerKilledMidRunEndsTheClicksAndClocksNotTheProgram) {
    start({"--jack=rec:in,rec:midi", "--speed=18.0"});
    wait_for_status("18.0");
    run_for(1000);
    server.end_server(SIGKILL);
    const int before = shown_count();
    run_for(1000);
    EXPECT_GT(shown_count(), before + 10) << "the count went on";
    const int status = end_with(0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::smatch m;
    const std::string line = exit_line();
    ASSERT_TRUE(std::regex_search(
        line, m, std::regex("--jack=rec:in,rec:midi: the JACK server went away after pulse ([0-9]+) of ([0-9]+)")))
        << line;
    const int after = std::stoi(m[1].str()), of = std::stoi(m[2].str());
    EXPECT_GE(after, 10);
    EXPECT_LE(after, before + 2);
    EXPECT_GT(of, after + 10);
}

TEST_P(Jack, APortThatGoesAwayIsLeftAndSaidAtExit) {
    start({"--jack=rec:in,rec:midi", "--speed=18.0"});
    wait_for_status("18.0");
    run_for(1000);
    kill(server.recorder, SIGKILL);  // its client, and its ports, go
    run_for(1000);
    const int status = end_with(0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(exit_line().find("the port 'rec:in' went away; the port 'rec:midi' went away"), std::string::npos)
        << exit_line();
}

// Without a screen, to its count: every pulse heard, the Stop after the last.
TEST_P(Jack, ARunWithoutAScreenToItsCountIsHeardToItsLastPulseAndStopped) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        setsid();  // no controlling terminal
        execl(binary.c_str(), binary.c_str(), "--no-screen", "--jack=rec:in,rec:midi", "--speed=1000.1",
              "--count=300", ("--pulses=" + stream_path).c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    const int64_t until = monotonic_ns() + int64_t(DEADLINE_MS) * 1000000;
    while (waitpid(pid, &status, WNOHANG) == 0 && monotonic_ns() < until) {
        server.take();
        usleep(10000);
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    server.stop_recorder();
    int cycles = 0;
    for (const HeardSound& s : server.sounds()) cycles += int(s.cycles);
    EXPECT_EQ(cycles, 300);
    expect_every_pulse_at_its_place();
}

// ---- Refusals, before the terminal or any file is touched ---------------------------

TEST_P(Jack, WhatCannotWorkIsOneLineAndStatusTwoWithTheTerminalAndTheStreamUntouched) {
    struct Case {
        std::vector<std::string> words;
        std::string server;  // JACK_DEFAULT_SERVER for the run
        std::string line;    // a pattern
    };
    const Case cases[] = {
        {{"--jack"}, "pulsegen-nosuch", "--jack=: cannot reach the JACK server 'pulsegen-nosuch' \\(JACK said: .*\\); "
                                      "start one \\(jackd, or a JACK control program\\), or name another with "
                                      "JACK_DEFAULT_SERVER"},
        {{"--jack=rec:in,nosuch:port"}, "", "--jack=rec:in,nosuch:port: no such JACK port 'nosuch:port'; "
                                          "'jack_lsp -t' lists the ports and their types"},
        {{"--jack=system:capture_1"}, "", "--jack=system:capture_1: neither an audio nor a MIDI input port: "
                                        "'system:capture_1'; 'jack_lsp -t -p' lists the ports, their types and "
                                        "directions"},
        {{"--jack", "--jack=rec:in"}, "", "--jack=rec:in: a second --jack \\(the first is --jack=\\); see '" + name +
                                            " --help'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        if (!c.server.empty()) setenv("JACK_DEFAULT_SERVER", c.server.c_str(), 1);
        std::vector<std::string> words = c.words;
        words.push_back("--pulses=" + stream_path);
        const Refusal r = run_refused(binary, words);
        setenv("JACK_DEFAULT_SERVER", server.name.c_str(), 1);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_TRUE(std::regex_match(r.terminal, std::regex(name + ": " + c.line + "\r\n")))
            << "\"" << r.terminal << "\"";  // nothing else: no mode, no clearing
        EXPECT_TRUE(r.settings_kept);
        struct stat file {};
        EXPECT_NE(stat(stream_path.c_str(), &file), 0) << "the stream's file was created";
    }
}

TEST_P(Jack, TheBinaryStartsWithoutLibjackAndRefusesTheOptionWhenItIsMissing) {
    FILE* ldd = popen(("ldd " + binary).c_str(), "r");
    ASSERT_NE(ldd, nullptr);
    std::string needed;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, ldd)) > 0;) needed.append(buffer, n);
    pclose(ldd);
    EXPECT_NE(needed.find("libc.so"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("libjack"), std::string::npos) << needed;

    setenv("LD_PRELOAD", NO_LIBJACK_SHIM, 1);
    const Refusal r = run_refused(binary, {"--jack", "--pulses=" + stream_path});
    unsetenv("LD_PRELOAD");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(std::regex_match(r.terminal,
                                 std::regex(name + ": --jack=: cannot load the JACK library \\(.+\\); it "
                                                   "comes with the package libjack-jackd2-0\r\n")))
        << "\"" << r.terminal << "\"";
    EXPECT_TRUE(r.settings_kept);

    FILE* help = popen((binary + " --help").c_str(), "r");
    ASSERT_NE(help, nullptr);
    std::string text;
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, help)) > 0;) text.append(buffer, n);
    EXPECT_EQ(pclose(help), 0);
    const size_t at = text.find("\n  --jack[=PORT,...]");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string entry = text.substr(at, text.find("\n  --  ", at) - at);
    for (const char* part : {"JACK", "\"click\"", "\"clock\"", "0xF8", "0xFA", "0xFC", "spread", "jack_lsp"})
        EXPECT_NE(entry.find(part), std::string::npos) << part << " in" << entry;
}

INSTANTIATE_TEST_SUITE_P(Binaries, Jack, ::testing::Values(PULSEGEN_PATH, PULSEGEN_B_PATH), binary_name);

}  // namespace

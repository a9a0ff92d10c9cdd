// --click on both binaries, heard through a real sound server of the test's
// own (sound_server.hpp): PulseAudio in user mode with a null sink at
// 48 kHz, one channel, that plays no other stream when the program starts,
// as a user's sink would not. The program plays through ALSA's "pulse" device
// (libasound2-plugins), and parec records the sink's monitor, so that the
// analysis sees every sample the program played, where it played it: every
// click, its length and its start, on the monotonic clock. Besides: the
// refusals, a server that ends during the run, and the binary that needs no
// sound library to start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pty_terminal.hpp"
#include "sound_server.hpp"
#include "support.hpp"

namespace {

constexpr int DEADLINE_MS = 5000;
// The nominal rate. The tests only check that the measured rate lies within 0.2 % of it, 96
// samples a second, and then convert with the measured one.
constexpr int RATE = 48000;
// 18 ticks at 1193182/65536 a second, and one tick, in seconds.
constexpr double EIGHTEEN_TICKS = 0.988657;
constexpr double ONE_TICK = 0.054925;
constexpr double MS = 0.001;

// A file that can't be opened gives an empty text, so a missing file shows up as a failed
// comparison in the caller.
std::string read_whole(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Takes a copy, so sorting leaves the caller's order alone. With an even number of values it gives
// the upper of the middle two: the third smallest of four.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Lists start+length in samples, for failure messages, and stops after 40 sounds to keep them
// readable.
std::string describe(const std::vector<Sound>& sounds) {
    std::ostringstream text;
    for (size_t i = 0; i < sounds.size() && i < 40; ++i)
        text << " " << sounds[i].start << "+" << sounds[i].length;
    return text.str();
}

// ---- The program -------------------------------------------------------------------

struct Click : ::testing::TestWithParam<const char*> {
    std::string binary = GetParam();
    // Built from binary, so it must be declared after it. A path without a slash is taken whole,
    // because npos + 1 is 0.
    std::string name = binary.substr(binary.find_last_of('/') + 1);
    SoundServer server;
    PtyTerminal t;
    // The raw output, not the screen: exit_line() searches it for what the program wrote at its
    // end, whatever the screen shows by then.
    std::string terminal_bytes;

    void SetUp() override {
        ASSERT_TRUE(server.start()) << "pulseaudio did not start (./build.sh test installs it):\n"
                                    << read_whole(server.log());
    }

    // Runs after a failed assertion too, even one in SetUp, so a program still running doesn't
    // outlive its test.
    void TearDown() override { pty_stop(t); }

    // Both on the monotonic clock; they bound the stretch over which rate_while_playing()
    // measures.
    int64_t started_ns = 0, ended_ns = 0;

    void start(const std::vector<std::string>& arguments) {
        started_ns = monotonic_ns();
        ASSERT_TRUE(pty_start(t, binary, arguments));
        // Takes in the recording on terminal output as well as in pump_until(), so that it is also
        // read while the terminal is busy.
        t.on_output = [this](const char* bytes, size_t length) {
            terminal_bytes.append(bytes, length);
            server.recording.take();
        };
    }

    bool status_shown(const std::string& speed_field) { return status_rows_shown(t, speed_field); }

    // Pumps the terminal and the recording until `done` holds; false after `ms`.
    bool pump_until(const std::function<bool()>& done, int ms) {
        return wait_for(
            t,
            [&] {
                server.recording.take();
                return done();
            },
            ms);
    }

    void wait_for_status(const std::string& speed_field) {
        ASSERT_TRUE(pump_until([&] { return status_shown(speed_field); }, DEADLINE_MS))
            << "expected the speed \"" << speed_field << "\"; screen:\n"
            << screen_dump(t);
    }

    int shown_count() {
        std::smatch m;
        const std::string row = row_text(t, 1);
        // A row that is no status line gives 99999, far above the counts these tests run to,
        // instead of throwing in stoi.
        if (!std::regex_match(row, m, std::regex("Такт: (-?[0-9]+)\\."))) return 99999;
        return std::stoi(m[1].str());
    }

    // The condition never holds, so this lasts the full time. A plain sleep would leave the
    // terminal and the recording unread.
    void run_for(int ms) {
        pump_until([] { return false; }, ms);
    }

    // Until the count reaches `count`, then a little longer: the last click
    // is heard before Esc ends the program.
    void run_to_count(int count) {
        // At speed 1.0 a pulse takes about 989 ms, so 1200 ms each leaves slack: for 12 pulses the
        // limit is 14400 + 5000 = 19400 ms.
        ASSERT_TRUE(pump_until([&] { return shown_count() >= count; }, count * 1200 + DEADLINE_MS))
            << screen_dump(t);
        run_for(300);
    }

    void quit() {
        send_key(t, VTERM_KEY_ESCAPE);
        // Taken before the wait for the exit, so the time the program needs to close down doesn't
        // count as playing time.
        ended_ns = monotonic_ns();
        ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS)) << screen_dump(t);
        ASSERT_TRUE(WIFEXITED(t.wait_status)) << "wait status " << t.wait_status;
        EXPECT_EQ(WEXITSTATUS(t.wait_status), 0);
    }

    // The line at exit about the clicks, as the terminal got it; empty when none.
    std::string exit_line() {
        const std::string start = name + ": --click=";
        // Searches from the end, for the last such line. The '\n' is cut off but the '\r' that the
        // terminal puts before it stays, which is why the pattern in the server test ends in "\r".
        const size_t at = terminal_bytes.rfind(start);
        if (at == std::string::npos) return "";
        return terminal_bytes.substr(at, terminal_bytes.find('\n', at) - at);
    }
};

// The recording's rate while the program played, its first second aside.
double rate_while_playing(const SoundServer& server, int64_t started_ns, int64_t ended_ns) {
    // Sample positions become seconds through this measured rate. With the nominal one, an error
    // of 0.2 % would shift an interval of 0.989 s by 2 ms, twice the tolerance of the tests.
    return server.recording.rate(started_ns + 1000000000, ended_ns);
}

TEST_P(Click, AtOneEveryCountedPulseIsOneClickEighteenTicksAfterTheOneBefore) {
    ASSERT_TRUE(server.start_recording());
    start({"--click=pulse"});
    wait_for_status(" 1.0");
    run_to_count(12);  // 12 s
    const int count = shown_count();
    quit();
    EXPECT_EQ(exit_line(), "");
    server.stop_recording();
    const std::vector<int16_t> samples = server.recording.samples();
    const std::vector<Sound> sounds = sounds_in(samples);
    const double rate = rate_while_playing(server, started_ns, ended_ns);
    ASSERT_NEAR(rate, RATE, RATE * 0.002);

    ASSERT_EQ(int(sounds.size()), count) << describe(sounds);
    std::vector<double> errors;
    for (size_t i = 0; i < sounds.size(); ++i) {
        EXPECT_TRUE(is_clicks(samples, sounds[i], 1))
            << "sound " << i + 1 << ": " << sounds[i].length;
        if (i == 0) continue;
        const double error =
            std::abs(double(sounds[i].start - sounds[i - 1].start) / rate - EIGHTEEN_TICKS);
        EXPECT_LE(error, 1 * MS) << "sound " << i + 1 << " at " << rate
                                 << " a second:" << describe(sounds);
        errors.push_back(error);
    }
    // The rate that turns frames into seconds is read off the recording's
    // arrivals, which a loaded machine skews: beside the whole suite at
    // -j 15 the median once came to 0.26 ms; each interval is held to 1 ms above.
    EXPECT_LE(median(errors), 0.5 * MS);
}

TEST_P(Click, AtTheHighestSpeedEveryTickSoundsFiftySixCyclesATickAfterTheLast) {
    ASSERT_TRUE(server.start_recording());
    start({"--click=pulse", "--speed=1000.1"});
    wait_for_status("1000.1");
    run_for(3000);
    quit();
    EXPECT_EQ(exit_line(), "");
    server.stop_recording();
    const std::vector<int16_t> samples = server.recording.samples();
    const std::vector<Sound> sounds = sounds_in(samples);
    const double rate = rate_while_playing(server, started_ns, ended_ns);
    ASSERT_NEAR(rate, RATE, RATE * 0.002);

    // Every tick from the first, but the last sound, which Esc may have cut.
    ASSERT_GT(sounds.size(), 40u) << describe(sounds);
    for (size_t i = 0; i + 1 < sounds.size(); ++i) {
        EXPECT_TRUE(is_clicks(samples, sounds[i], 56)) << "sound " << i << ": " << sounds[i].length;
        if (i == 0) continue;
        const double interval = double(sounds[i].start - sounds[i - 1].start) / rate;
        EXPECT_LE(std::abs(interval - ONE_TICK), 1 * MS)
            << "sound " << i << ": " << interval << " s";
    }
}

// After five seconds stopped the clicks come back at once, on the grid: the
// server's stream ran dry meanwhile, and what the program had placed went by.
TEST_P(Click, AfterAFiveSecondStopTheClicksComeBackOnTheGrid) {
    ASSERT_TRUE(server.start_recording());
    start({"--click=pulse"});
    wait_for_status(" 1.0");
    run_to_count(3);
    ASSERT_EQ(kill(t.pid, SIGSTOP), 0);
    for (int i = 0; i < 50; ++i) {
        usleep(100000);
        server.recording.take();
    }
    const size_t stopped_at = server.recording.sample_count();
    ASSERT_EQ(kill(t.pid, SIGCONT), 0);
    const int count = shown_count();
    run_to_count(count + 5);
    const int last = shown_count();
    quit();
    server.stop_recording();
    const std::vector<int16_t> samples = server.recording.samples();
    std::vector<Sound> after;
    for (const Sound& sound : sounds_in(samples))
        if (sound.start >= stopped_at) after.push_back(sound);
    const double rate = rate_while_playing(server, started_ns, ended_ns);
    // Every pulse since the continue is heard, the first within a second and a half.
    ASSERT_GE(int(after.size()), last - count) << describe(after);
    EXPECT_LE(double(after[0].start - stopped_at) / rate, 1.5) << describe(after);
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_TRUE(is_clicks(samples, after[i], 1)) << "sound " << i;
        if (i < 2) continue;  // the first came at the tick the program came back in
        const double interval = double(after[i].start - after[i - 1].start) / rate;
        EXPECT_NEAR(interval, EIGHTEEN_TICKS, 1 * MS) << "sound " << i << describe(after);
    }
}

TEST_P(Click, WithAStreamTheLinesAreThoseOfARunWithoutSoundAndEachIsHeardAtItsTick) {
    ASSERT_TRUE(server.start_recording());
    const std::string path = server.dir + "/pulses.txt";
    start({"--click=pulse", "--pulses=" + path});
    wait_for_status(" 1.0");
    run_to_count(4);
    quit();
    server.stop_recording();
    const std::vector<Sound> sounds = sounds_in(server.recording.samples());
    const double rate = rate_while_playing(server, started_ns, ended_ns);

    // As without the sound: a line every 18 ticks from tick 18, "N SECONDS".
    std::istringstream lines(read_whole(path));
    std::vector<double> seconds;
    int number = 0;
    // Ends at the first pair that can't be read, so a broken line leaves too few entries and fails
    // the size check below.
    for (double at; lines >> number >> at;) {
        EXPECT_EQ(number, int(seconds.size()) + 1);
        seconds.push_back(at);
    }
    ASSERT_EQ(seconds.size(), 4u) << read_whole(path);
    // The 11 characters are the whole first line with its newline: 18 ticks are 18 * 65536 /
    // 1193182 = 0.988657 s.
    EXPECT_EQ(read_whole(path).substr(0, 11), "1 0.988657\n");
    ASSERT_EQ(sounds.size(), seconds.size()) << describe(sounds);
    for (size_t i = 1; i < sounds.size(); ++i) {
        // Back from seconds to ticks. The 0.01 on top of the two ticks allowed below leaves room
        // for the rounding to six decimals.
        const double ticks = (seconds[i] - seconds[i - 1]) * 1193182.0 / 65536.0;
        EXPECT_NEAR(ticks, 18, 2.01) << "line " << i + 1;  // a wake-up late by a tick or two
        // Compared with the interval in the file, not with 18 ticks: a late wake-up moves the line
        // and the click together, so 1 ms still holds.
        EXPECT_NEAR(double(sounds[i].start - sounds[i - 1].start) / rate,
                    seconds[i] - seconds[i - 1], 1 * MS)
            << "line " << i + 1;
    }
}

TEST_P(Click, AServerThatEndsEndsTheClicksNotTheProgram) {
    start({"--click=pulse"});
    wait_for_status(" 1.0");
    run_to_count(2);
    server.end_server(SIGTERM);
    const int count_at_end = shown_count();
    // Two more pulses after the server's end show that the count goes on without sound.
    run_to_count(count_at_end + 2);
    EXPECT_FALSE(t.exited);
    // Nothing may appear below the two status rows during the run; the message about the clicks is
    // looked for only after quit().
    for (int row = 3; row <= 25; ++row) EXPECT_EQ(row_text(t, row), "") << screen_dump(t);
    quit();
    const std::string line = exit_line();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        line, m,
        std::regex(name +
                   ": --click=pulse: the clicks stopped after pulse ([0-9]+) of ([0-9]+): .+\r")))
        << "\"" << line << "\"";
    // The first number is the last pulse with a click: at least the 2 waited for, at most the
    // count when the server had ended. The second is the final count, still on the emulated screen
    // after the exit.
    EXPECT_GE(std::stoi(m[1].str()), 2);
    EXPECT_LE(std::stoi(m[1].str()), count_at_end);
    EXPECT_EQ(std::stoi(m[2].str()), shown_count());
}

// ALSA's null device and file: take whatever they are given at once and
// report no delay: they get the sound in real time, and the program sleeps
// as it does without them.
TEST_P(Click, ADeviceThatTakesEverythingAtOnceGetsTheSoundInRealTimeAndTheProgramStaysIdle) {
    const std::string path = server.dir + "/clicks.raw";
    for (const std::string& device : {std::string("null"), "file:" + path}) {
        SCOPED_TRACE(device);
        pty_stop(t);
        t = PtyTerminal{};
        terminal_bytes.clear();
        start({"--click=" + device});
        wait_for_status(" 1.0");
        const int64_t shown_ns = monotonic_ns();
        run_to_count(4);
        const int64_t before_quit_ns = monotonic_ns();
        quit();
        EXPECT_LT(t.cpu_seconds, 0.3) << "the program spun";
        EXPECT_EQ(exit_line(), "");
        if (device == "null") continue;
        const std::string bytes = read_whole(path);
        std::vector<int16_t> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        // From the opening to the exit: as many frames as that takes, a buffer's worth more.
        const double most = double(before_quit_ns + 500000000 - started_ns) / 1e9 * RATE;
        const double least = double(before_quit_ns - shown_ns) / 1e9 * RATE;
        EXPECT_LE(double(samples.size()), most);
        EXPECT_GE(double(samples.size()), least);
        const std::vector<Sound> sounds = sounds_in(samples);
        ASSERT_GE(sounds.size(), 4u) << describe(sounds);
        for (size_t i = 0; i < sounds.size(); ++i) {
            EXPECT_TRUE(is_clicks(samples, sounds[i], 1)) << "sound " << i;
            if (i == 0) continue;
            EXPECT_NEAR(double(sounds[i].start - sounds[i - 1].start), EIGHTEEN_TICKS * RATE, 1.01)
                << "sound " << i;
        }
    }
}

// ---- Refusals, before the terminal is touched --------------------------------------

TEST_P(Click, ADeviceThatCannotBeOpenedIsOneLineAndStatusTwoWithTheTerminalAndTheStreamUntouched) {
    const std::string path = server.dir + "/pulses.txt";
    struct Case {
        std::vector<std::string> words;
        std::string line;  // a pattern
    };
    const Case cases[] = {
        {{"--click=nosuch", "--pulses=" + path},
         "--click=nosuch: cannot open it: No such file or directory \\(Unknown PCM nosuch\\); "
         "'aplay -L' lists the devices, --click=DEVICE picks one"},
        {{"--pulses=" + path, "--click=pulse"},
         "--click=pulse: cannot open it: Connection refused \\(PulseAudio: .*\\); is the sound "
         "server running\\?; 'aplay -L' lists the devices, --click=DEVICE picks one"},
        {{"--click="}, "--click=: no device given"},
        {{"--click", "--click=pulse"},
         "--click=pulse: a second --click \\(the first is --click=default\\); see '" + name +
             " --help'"},
    };
    server.end_server(SIGTERM);  // "pulse" finds no server
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const Refusal r = run_refused(binary, c.words);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_TRUE(std::regex_match(r.terminal, std::regex(name + ": " + c.line + "\r\n")))
            << "\"" << r.terminal << "\"";  // nothing else: no mode, no clearing
        EXPECT_TRUE(r.settings_kept);
    }
    struct stat file {};
    EXPECT_NE(stat(path.c_str(), &file), 0) << "the stream's file was created";
}

// ALSA's JACK device without a JACK server: libjack says five lines of its
// own; they follow the program's refusal, each as a line of the program's.
TEST_P(Click, WhatLibjackSaysFollowsTheRefusalAsTheProgramsOwnLines) {
    const Refusal r = run_refused(binary, {"--click=jack"});
    EXPECT_EQ(r.exit_code, 2);
    std::istringstream lines(r.terminal);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_TRUE(std::regex_match(line, std::regex(name + ": --click=jack: cannot open it: .+\r")))
        << r.terminal;
    int library_lines = 0;
    for (; std::getline(lines, line); ++library_lines)
        EXPECT_EQ(line.rfind(name + ": --click=jack: the sound library said: ", 0), 0u)
            << r.terminal;
    EXPECT_GE(library_lines, 1) << r.terminal;  // libjack's, as the program's
    EXPECT_TRUE(r.settings_kept);
}

TEST_P(Click, TheBinaryStartsWithoutTheSoundLibraryAndHelpDescribesTheOption) {
    FILE* ldd = popen(("ldd " + binary).c_str(), "r");
    ASSERT_NE(ldd, nullptr);
    std::string needed;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, ldd)) > 0;) needed.append(buffer, n);
    pclose(ldd);
    // Shows that ldd really listed the libraries; without it, an empty output would satisfy the
    // next check.
    EXPECT_NE(needed.find("libc.so"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("libasound"), std::string::npos) << needed;

    FILE* help = popen((binary + " --help").c_str(), "r");
    ASSERT_NE(help, nullptr);
    std::string text;
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, help)) > 0;) text.append(buffer, n);
    EXPECT_EQ(pclose(help), 0);
    const size_t at = text.find("\n  --click[=DEVICE]");
    ASSERT_NE(at, std::string::npos) << text;
    // Cuts out this option's entry, up to the one for "--" or else the end of the text, so that
    // the words below can't be found under another option.
    const std::string entry = text.substr(at, text.find("\n  --  ", at) - at);
    for (const char* part : {"ALSA", "\"default\"", "aplay -L", "2 kHz", "48 kHz", "50 ms"})
        EXPECT_NE(entry.find(part), std::string::npos) << part << " in" << entry;
}

INSTANTIATE_TEST_SUITE_P(Binaries, Click, ::testing::Values(PULSEGEN_PATH, PULSEGEN_B_PATH),
                         binary_name);

}  // namespace

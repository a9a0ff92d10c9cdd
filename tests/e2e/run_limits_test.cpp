// Runs that end by themselves and runs without a screen, on both binaries:
// --count in the interval range, at a burst's edge and inside a burst;
// --duration's end against the tick grid, alone and with --count; the
// figures of --summary against the stream's lines; --no-screen without any
// controlling terminal, from a pipeline and beside a terminal it must leave
// alone; a window closed with SIGHUP ignored, and under nohup itself; and
// every refusal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pty_terminal.hpp"
#include "support.hpp"

namespace {

constexpr int DEADLINE_MS = 10000;

// ---- The stream's lines and the summary, judged apart from the program ------------

using Line = PulseLine;

// How many lines fall in each tick, in the order of the ticks.
std::vector<int> lines_per_tick(const std::vector<Line>& lines) {
    std::map<int64_t, int> count;
    for (const Line& line : lines) ++count[line.tick];
    std::vector<int> counts;
    for (const auto& [tick, n] : count) counts.push_back(n);
    return counts;
}

// Tick k starts at k * 65536 / 1193182 s.
double tick_start_s(int64_t tick) { return double(tick) * 65536.0 / 1193182.0; }

struct Summary {
    bool found = false;
    uint64_t pulses = 0;
    std::string seconds, rate, shown;
};

// The summary line "NAME: P pulses in S s, R a second (the rate shown: X)" in `text`.
Summary find_summary(const std::string& text, const std::string& name) {
    const std::regex pattern(name + ": ([0-9]+) pulses? in ([0-9]+\\.[0-9]{2}) s, ([0-9]+\\.[0-9]{4}) a second"
                                    " \\(the rate shown: ([0-9]+\\.[0-9])\\)");
    std::smatch m;
    Summary s;
    if (!std::regex_search(text, m, pattern)) return s;
    s.found = true;
    s.pulses = std::stoull(m[1].str());
    s.seconds = m[2].str();
    s.rate = m[3].str();
    s.shown = m[4].str();
    return s;
}

// `x` with `decimals` decimals, as the summary should show it.
std::string fixed(double x, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, x);
    return text;
}

// The summary of `pulses` over ticks 0 to `ticks` - 1, worked out in doubles.
void expect_summary(const Summary& s, uint64_t pulses, int64_t ticks, const std::string& shown) {
    ASSERT_TRUE(s.found);
    EXPECT_EQ(s.pulses, pulses);
    const double seconds = tick_start_s(ticks);
    // The seconds cut to the hundredth (the run lasted at least that long).
    EXPECT_EQ(s.seconds, fixed(std::floor(seconds * 100) / 100, 2)) << ticks << " ticks";
    EXPECT_EQ(s.rate, fixed(double(pulses) / seconds, 4)) << pulses << " pulses in " << ticks << " ticks";
    EXPECT_EQ(s.shown, shown);
}

// ---- A run without a terminal --------------------------------------------------

struct Detached {
    int status = -1;  // as waitpid reports it
    std::string out, err;
    double seconds = 0;  // from the fork to the end
};

// Runs `argv` in a session of its own (no controlling terminal at all),
// standard input from /dev/null, standard output and error into pipes;
// killed after DEADLINE_MS.
Detached run_detached(const std::vector<std::string>& argv) {
    Detached r;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return r;
    const int64_t started = monotonic_ns();
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {out[0], out[1], err[0], err[1], null}) close(fd);
        signal(SIGPIPE, SIG_DFL);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0 && monotonic_ns() - started < int64_t(DEADLINE_MS) * 1000000) {
        if (poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[65536];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buffer, size_t(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (const pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    if (waitpid(pid, &r.status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &r.status, 0);
    }
    r.seconds = double(monotonic_ns() - started) / 1e9;
    return r;
}

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// ---- The program on a terminal ---------------------------------------------------

struct RunLimits : ::testing::TestWithParam<const char*> {
    std::string binary = GetParam();
    std::string name = binary.substr(binary.find_last_of('/') + 1);
    TempDir dir;
    PtyTerminal t;
    std::string terminal_bytes;  // everything the program sent to its terminal, standard error's lines too
    int64_t started_ns = 0;

    void TearDown() override { pty_stop(t); }

    void restart() {
        pty_stop(t);
        t = PtyTerminal{};
        terminal_bytes.clear();
    }

    void start(const std::vector<std::string>& arguments, const PtyOptions& options = {}) {
        ASSERT_FALSE(dir.path.empty());
        started_ns = monotonic_ns();
        ASSERT_TRUE(pty_start(t, binary, arguments, options));
        t.on_output = [this](const char* bytes, size_t length) { terminal_bytes.append(bytes, length); };
    }

    // The run's end by itself: exit status 0 within the deadline.
    void expect_end_by_itself() {
        ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS)) << "still running\n" << screen_dump(t);
        ASSERT_TRUE(exited_with(t.wait_status, 0)) << "wait status " << t.wait_status;
    }

    // The count on the screen; -1 when row 1 holds none.
    int shown_count() {
        std::smatch m;
        const std::string row = row_text(t, 1);
        if (!std::regex_match(row, m, std::regex("Такт: (-?[0-9]+)\\."))) return -1;
        return std::stoi(m[1].str());
    }

    std::string path(const char* file) { return dir.path + "/" + file; }
};

TEST_P(RunLimits, CountEndsOnceTheNthPulseIsCountedWrittenAndShown) {
    struct Case {
        const char* speed;
        int count;
        std::vector<int> per_tick;  // lines in each tick the stream names, in order
    };
    const Case cases[] = {
        {"17.9", 20, std::vector<int>(20, 1)},  // the interval range: one a tick
        {"1000.1", 56, {56}},                    // a whole burst
        {"1000.1", 100, {56, 44}},               // inside the second burst: its first 44
        {"1000.1", 112, {56, 56}},               // the second burst's edge
        {"45.1", 7, {3, 3, 1}},                  // three a tick, the run ends after the first of the third
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("--speed=") + c.speed + " --count=" + std::to_string(c.count));
        const std::string stream = path("pulses.txt");
        start({"--speed=" + std::string(c.speed), "--count=" + std::to_string(c.count), "--pulses=" + stream});
        expect_end_by_itself();
        const std::vector<Line> lines = parse_pulse_lines(read_file(stream));
        expect_gapless(lines);
        EXPECT_EQ(lines.size(), size_t(c.count));
        EXPECT_EQ(lines_per_tick(lines), c.per_tick);
        // The screen keeps the last status, as after Esc, and the terminal is as it was.
        EXPECT_TRUE(status_rows_shown(t, c.speed)) << screen_dump(t);
        EXPECT_EQ(shown_count(), c.count) << screen_dump(t);
        EXPECT_EQ(settings_changed_since_start(t), "");
        restart();
    }
}

TEST_P(RunLimits, DurationEndsAtTheFirstTickEdgeAtOrAfterItsTime) {
    struct Case {
        std::vector<std::string> words;
        int pulses;        // the stream's lines, all of them before the edge
        int64_t end_tick;  // the edge: its tick and none later is in the run
    };
    const Case cases[] = {
        // At 1.0 a pulse falls every 18 ticks: at 18, 36, 54...
        {{"--duration=1.95"}, 1, 36},  // 35.50 ticks: the edge of tick 36, whose pulse is not the run's
        {{"--duration=2"}, 2, 37},     // 36.41 ticks: that pulse is
        // 1.82 ticks: two bursts of 2 (36.0 is 260 presses from the start, far
        // less than a tick's work even on a loaded machine: the first burst is tick 0's).
        {{"--speed=36.0", "--duration=0.1"}, 4, 2},
        {{"--speed=0.1", "--duration=1"}, 0, 19},  // 18.2 ticks, long before the first pulse at 180
        // Both: whichever comes first.
        {{"--count=1000", "--duration=1.95"}, 1, 36},
        {{"--speed=17.9", "--count=5", "--duration=100"}, 5, -1},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& w : c.words) trace += w + " ";
        SCOPED_TRACE(trace);
        const std::string stream = path("pulses.txt");
        std::vector<std::string> words = c.words;
        words.push_back("--pulses=" + stream);
        words.push_back("--summary");
        start(words);
        expect_end_by_itself();
        const double run_s = double(monotonic_ns() - started_ns) / 1e9;
        const std::vector<Line> lines = parse_pulse_lines(read_file(stream));
        expect_gapless(lines);
        ASSERT_EQ(lines.size(), size_t(c.pulses));
        EXPECT_EQ(shown_count(), c.pulses) << screen_dump(t);
        const Summary s = find_summary(terminal_bytes, name);
        if (c.end_tick >= 0) {
            if (!lines.empty()) {
                EXPECT_LT(lines.back().tick, c.end_tick);
            }
            // Not before the edge; after it, soon (generously: the machine may be loaded).
            EXPECT_GE(run_s, tick_start_s(c.end_tick));
            EXPECT_LT(run_s, tick_start_s(c.end_tick) + 1.5);
            expect_summary(s, uint64_t(c.pulses), c.end_tick, s.shown);
        } else {
            // The count came first: the run covered the ticks up to its last pulse's.
            EXPECT_LT(run_s, 5.0);
            expect_summary(s, uint64_t(c.pulses), lines.back().tick + 1, "17.9");
        }
        restart();
    }
}

TEST_P(RunLimits, SummaryFiguresAreThoseOfTheStream) {
    // Ended by its count, by Esc and by the break key: each way out gives the line.
    struct Case {
        const char* speed;
        const char* end;  // "count", "esc", "break"
    };
    for (const Case c : {Case{"18.0", "count"}, Case{"1000.1", "esc"}, Case{"1.0", "break"}}) {
        SCOPED_TRACE(std::string(c.speed) + ", ended by " + c.end);
        const std::string stream = path("pulses.txt");
        std::vector<std::string> words = {"--speed=" + std::string(c.speed), "--summary", "--pulses=" + stream};
        if (std::string(c.end) == "count") words.push_back("--count=40");
        start(words);
        const std::string field = std::string(c.speed).size() == 3 ? " " + std::string(c.speed) : c.speed;
        if (std::string(c.end) != "count") {
            wait_for_status(t, field, DEADLINE_MS);
            const int64_t until = monotonic_ns() + 1300 * int64_t(1000000);
            while (monotonic_ns() < until) pty_pump(t, 10);
        }
        if (std::string(c.end) == "esc") send_key(t, VTERM_KEY_ESCAPE);
        if (std::string(c.end) == "break") kill(t.pid, SIGINT);
        ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS)) << screen_dump(t);
        const int code = std::string(c.end) == "break" ? 255 : 0;
        EXPECT_TRUE(exited_with(t.wait_status, code)) << "wait status " << t.wait_status;
        const std::vector<Line> lines = parse_pulse_lines(read_file(stream));
        expect_gapless(lines);
        ASSERT_FALSE(lines.empty());
        const Summary s = find_summary(terminal_bytes, name);
        ASSERT_TRUE(s.found) << terminal_bytes;
        EXPECT_EQ(s.pulses, lines.size());
        EXPECT_EQ(s.shown, c.speed);
        if (std::string(c.end) == "count") {
            // A pulse a tick: 40 ticks in a row, and the run covered them up to the last.
            EXPECT_EQ(lines.back().tick - lines.front().tick, 39);
            expect_summary(s, 40, lines.back().tick + 1, "18.0");
            // From tick 0 on (unless the machine held the start up for a tick),
            // the rate is the tick's own.
            if (lines.front().tick == 0) {
                EXPECT_EQ(s.rate, "18.2065");
            }
        } else {
            // The run covered the ticks up to the one it ended in, at least the last pulse's.
            const double seconds = std::stod(s.seconds);
            EXPECT_GE(seconds + 0.005, tick_start_s(lines.back().tick + 1));
            EXPECT_LT(seconds, tick_start_s(lines.back().tick + 1) + 2.0);
            EXPECT_NEAR(std::stod(s.rate), double(lines.size()) / seconds, double(lines.size()) / seconds * 0.01);
        }
        restart();
    }
}

TEST_P(RunLimits, NoScreenRunsWithoutAnyControllingTerminal) {
    const Detached r = run_detached({binary, "--no-screen", "--speed=100.0", "--count=50", "--summary", "--pulses=-"});
    ASSERT_TRUE(exited_with(r.status, 0)) << "wait status " << r.status << ", standard error: " << r.err;
    const std::vector<Line> lines = parse_pulse_lines(r.out);
    expect_gapless(lines);
    EXPECT_EQ(lines.size(), 50u);
    // Standard error holds the summary and nothing else.
    const Summary s = find_summary(r.err, name);
    ASSERT_TRUE(s.found) << r.err;
    expect_summary(s, 50, lines.back().tick + 1, "100.0");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;

    // Without the option there is no terminal to run on.
    const Detached refused = run_detached({binary, "--speed=100.0", "--count=50", "--pulses=-"});
    EXPECT_TRUE(exited_with(refused.status, 1)) << "wait status " << refused.status;
    EXPECT_NE(refused.err.find("needs a terminal"), std::string::npos) << refused.err;
}

TEST_P(RunLimits, NoScreenFeedsAPipelineAndEndsByItself) {
    // As a script writes it, the reader a program of its own.
    const Detached r = run_detached(
        {"/bin/sh", "-c", "'" + binary + "' --no-screen --speed=1000.1 --count=500 --pulses=- | wc -l; echo $?"});
    ASSERT_TRUE(exited_with(r.status, 0)) << r.err;
    EXPECT_EQ(r.out, "500\n0\n");
    EXPECT_EQ(r.err, "");
    // A duration in the same pipeline: the lines of ten ticks, 2 each.
    const Detached d = run_detached(
        {"/bin/sh", "-c", "'" + binary + "' --no-screen --speed=36.0 --duration=0.5 --pulses=- | wc -l"});
    EXPECT_EQ(d.out, "20\n");
}

TEST_P(RunLimits, NoScreenLeavesATerminalThatIsThereAlone) {
    // Keys through --control only; Esc there ends the run, and SIGINT ends another with 255.
    for (const bool by_break : {false, true}) {
        SCOPED_TRACE(by_break ? "ended by SIGINT" : "ended by Esc through --control");
        const std::string keys = path("keys");
        ASSERT_EQ(mkfifo(keys.c_str(), 0600), 0);
        const std::string stream = path("pulses.txt");
        start({"--no-screen", "--speed=17.9", "--control=" + keys, "--pulses=" + stream});
        // Running: the stream grows, and the terminal keeps the shell's settings.
        ASSERT_TRUE(wait_for(t, [&] { return whole_lines(read_file(stream)) >= 5; }, DEADLINE_MS));
        EXPECT_EQ(settings_changed_since_start(t), "");
        // What is typed at the terminal is no key of the program's.
        send_bytes(t, "\x1b");
        const int64_t until = monotonic_ns() + 400 * int64_t(1000000);
        while (monotonic_ns() < until) pty_pump(t, 10);
        ASSERT_FALSE(t.exited);
        if (by_break) {
            kill(t.pid, SIGINT);
        } else {
            const int writer = open(keys.c_str(), O_WRONLY | O_NONBLOCK);
            ASSERT_GE(writer, 0);
            ASSERT_EQ(write(writer, "\x1b", 1), 1);
            close(writer);
        }
        ASSERT_TRUE(wait_for(t, [&] { return t.exited; }, DEADLINE_MS));
        EXPECT_TRUE(exited_with(t.wait_status, by_break ? 255 : 0)) << "wait status " << t.wait_status;
        pty_pump(t, 50);
        // Nothing of the program's reached the terminal (no screen, no mode,
        // no "^C"): only the terminal's own echo of the Esc typed at it.
        EXPECT_EQ(terminal_bytes, "^[");
        EXPECT_EQ(settings_changed_since_start(t), "");
        const std::vector<Line> lines = parse_pulse_lines(read_file(stream));
        expect_gapless(lines);
        EXPECT_GE(lines.size(), 5u);
        unlink(keys.c_str());
        restart();
    }
}

TEST_P(RunLimits, AWindowClosedUnderNohupLeavesTheStreamGoing) {
    PtyOptions nohup;
    nohup.ignore_hangup = true;
    const std::string stream = path("pulses.txt");
    start({"--speed=18.0", "--count=60", "--pulses=" + stream}, nohup);
    wait_for_status(t, "18.0", DEADLINE_MS);
    ASSERT_LT(whole_lines(read_file(stream)), 40u) << "too late to close the window";
    hang_up(t);
    // The run goes on without its terminal to its 60th pulse, 3.3 s from the start.
    ASSERT_TRUE(wait_for(t, [&] { return t.exited; }, DEADLINE_MS)) << "still running";
    EXPECT_TRUE(exited_with(t.wait_status, 0)) << "wait status " << t.wait_status;
    const std::vector<Line> lines = parse_pulse_lines(read_file(stream));
    expect_gapless(lines);
    EXPECT_EQ(lines.size(), 60u);
    EXPECT_EQ(lines_per_tick(lines), std::vector<int>(60, 1));
    restart();

    // Without an output there is nothing to go on for: status 1, not the signal it was told to ignore.
    start({"--speed=18.0"}, nohup);
    wait_for_status(t, "18.0", DEADLINE_MS);
    hang_up(t);
    ASSERT_TRUE(wait_for(t, [&] { return t.exited; }, DEADLINE_MS)) << "still running";
    EXPECT_TRUE(exited_with(t.wait_status, 1)) << "wait status " << t.wait_status;
}

// The same under nohup itself, which also takes standard input away and
// sends standard error where standard output goes: the stream on standard
// output goes on after the window closed, to its count.
TEST_P(RunLimits, UnderNohupTheStreamOnStandardOutputOutlivesTheWindow) {
    ASSERT_TRUE(pty_start(t, "/usr/bin/nohup", {binary, "--speed=18.0", "--count=60", "--summary", "--pulses=-"}));
    wait_for_status(t, "18.0", DEADLINE_MS);
    ASSERT_LT(whole_lines(t.standard_output), 40u) << "too late to close the window";
    hang_up(t);
    ASSERT_TRUE(wait_for(t, [&] { return t.exited && t.stdout_pipe < 0; }, DEADLINE_MS)) << "still running";
    EXPECT_TRUE(exited_with(t.wait_status, 0)) << "wait status " << t.wait_status;
    // nohup's own word about the output, then the pulse lines, then the summary.
    const size_t first = t.standard_output.find("1 0.000000\n");
    ASSERT_NE(first, std::string::npos) << t.standard_output;
    const size_t summary = t.standard_output.find(name + ": 60 pulses in ");
    ASSERT_NE(summary, std::string::npos) << t.standard_output;
    const std::vector<Line> lines = parse_pulse_lines(t.standard_output.substr(first, summary - first));
    expect_gapless(lines);
    EXPECT_EQ(lines.size(), 60u);
}

TEST_P(RunLimits, EveryRefusalIsOneLineNamingTheOptionBeforeAnythingIsTouched) {
    const std::string stream = path("never.txt");
    struct Case {
        std::vector<std::string> words;
        const char* says;  // the line after "NAME: "
    };
    const Case cases[] = {
        {{"--count=0"}, "--count=0: out of range"},
        {{"--count=-1"}, "--count=-1: N takes digits only"},
        {{"--count=1.5"}, "--count=1.5: N is a whole number of pulses, without a point"},
        {{"--count=1e3"}, "--count=1e3: N takes digits only"},
        {{"--count="}, "--count=: no count given"},
        {{"--count=9223372036854775808"}, "--count=9223372036854775808: out of range"},
        {{"--count"}, "option '--count' needs a value: --count=N"},
        {{"--count=5", "--count=6"}, "--count=6: a second --count (the first is --count=5)"},
        {{"--duration=0"}, "--duration=0: out of range"},
        {{"--duration=-1"}, "--duration=-1: SECONDS takes digits"},
        {{"--duration=1e3"}, "--duration=1e3: SECONDS takes digits"},
        {{"--duration="}, "--duration=: no time given"},
        {{"--duration=1000000000.5"}, "--duration=1000000000.5: out of range"},
        {{"--duration=0.0000000001"}, "--duration=0.0000000001: at most nine decimals"},
        {{"--duration=1", "--duration=2"}, "--duration=2: a second --duration (the first is --duration=1)"},
        {{"--summary=yes"}, "option '--summary' takes no value"},
        {{"--no-screen"}, "--no-screen needs an output"},
        {{"--no-screen", "--speed=18.0", "--count=5"}, "--no-screen needs an output"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = c.words;
        // A --pulses file beside each (but the one that must lack an output): never created.
        if (c.words[0] != "--no-screen") words.push_back("--pulses=" + stream);
        std::string trace;
        for (const std::string& w : words) trace += w + " ";
        SCOPED_TRACE(trace);
        const Refusal r = run_refused(binary, words);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_TRUE(r.settings_kept);
        EXPECT_EQ(r.terminal.rfind(name + ": " + c.says, 0), 0u) << r.terminal;
        EXPECT_EQ(std::count(r.terminal.begin(), r.terminal.end(), '\n'), 1) << r.terminal;
        struct stat file;
        EXPECT_NE(stat(stream.c_str(), &file), 0) << "the --pulses file was created";
    }
}

INSTANTIATE_TEST_SUITE_P(Binaries, RunLimits, ::testing::Values(PULSEGEN_PATH, PULSEGEN_B_PATH), binary_name);

}  // namespace

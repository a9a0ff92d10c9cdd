// --speed=RATE and --control=PATH on both binaries, on a pseudo-terminal read
// by a terminal emulator, with --pulses recording what came out: the rate
// from the first screen, the pulses of a start at 17.9 beside those of 169
// typed presses, a burst of keys through a FIFO taken at a typist's pace, a
// flood that never stops, writers that come and go, Esc through the FIFO, a
// FIFO that nobody writes to (no wake-up more than without it), standard
// input as the FIFO, an empty one at the top speed, a FIFO deleted or
// replaced while the program runs or between its look and its open, every
// word that is refused before the terminal is touched, and the refusals of
// a process short of file descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pty_terminal.hpp"
#include "support.hpp"

namespace {

constexpr int DEADLINE_MS = 5000;
constexpr double TICKS_PER_SECOND = 1193182.0 / 65536.0;

// ---- The stream's lines ------------------------------------------------------------

struct Line {
    uint64_t number;
    int64_t tick;
    bool operator==(const Line&) const = default;
};

// The whole lines of the stream, each "N S.UUUUUU" on the tick grid and
// numbered 1, 2, 3... without a gap; anything else fails the test.
std::vector<Line> parse_lines(const std::string& text) {
    std::vector<Line> lines;
    const std::regex pattern("([1-9][0-9]*) ([0-9]+)\\.([0-9]{6})");
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        std::smatch m;
        if (!std::regex_match(line, m, pattern)) {
            ADD_FAILURE() << "not a pulse line: \"" << line << "\"";
            continue;
        }
        const int64_t tick = tick_of(std::stoll(m[2].str()) * 1000000 + std::stoll(m[3].str()));
        EXPECT_GE(tick, 0) << "not the start of a tick: \"" << line << "\"";
        lines.push_back({std::stoull(m[1].str()), tick});
        EXPECT_EQ(lines.back().number, lines.size()) << "a gap before \"" << line << "\"";
    }
    return lines;
}

std::map<int64_t, int> lines_per_tick(const std::vector<Line>& lines) {
    std::map<int64_t, int> count;
    for (const Line& line : lines) ++count[line.tick];
    return count;
}

// ---- Files -----------------------------------------------------------------------

// A writer of the FIFO: opened, written whole, closed, as `printf ... > FIFO` does.
void write_into(const std::string& fifo, const std::string& bytes) {
    // Without waiting for a reader: with none (ENXIO) the program has let go of the FIFO.
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << fifo << ": " << std::strerror(errno);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // then the writes wait for room
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0) << std::strerror(errno);
        done += size_t(n);
    }
    close(fd);
}

// Whether the FIFO has a reader: a writer's open without waiting fails with ENXIO when none.
bool has_reader(const std::string& fifo) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// A shell command in a process group of its own, ended with the group.
struct Writer {
    pid_t pid = -1;
    explicit Writer(const std::string& command) {
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            signal(SIGPIPE, SIG_DFL);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid > 0) setpgid(pid, pid);
    }
    ~Writer() {
        if (pid <= 0) return;
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

// ---- Watching the process from outside ---------------------------------------------

struct Rest {
    double ticks = 0;
    long wakeups = 0;
    int samples = 0, running = 0;
    std::string summary() const {
        return std::to_string(wakeups) + " voluntary switches in " + std::to_string(ticks) +
               " ticks, running in " + std::to_string(running) + " of " + std::to_string(samples) +
               " samples";
    }
};

Rest watch_rest(PtyTerminal& t, double seconds) {
    Rest r;
    const long before = voluntary_switches(t.pid);
    const int64_t start = monotonic_ns();
    while (monotonic_ns() - start < int64_t(seconds * 1e9) && !t.exited) {
        pty_pump(t, 5);
        ++r.samples;
        if (process_state(t.pid) == 'R') ++r.running;
    }
    r.wakeups = voluntary_switches(t.pid) - before;
    r.ticks = double(monotonic_ns() - start) / 1e9 * TICKS_PER_SECOND;
    return r;
}

// ---- The program -----------------------------------------------------------------

struct SpeedControl : ::testing::TestWithParam<const char*> {
    std::string binary = GetParam();
    std::string name = binary.substr(binary.find_last_of('/') + 1);
    TempDir dir;
    std::string pulses_path = dir.path + "/pulses.txt";
    PtyTerminal t;
    std::string first_speed_row;  // row 2 as the first output that drew it left it
    std::string terminal_bytes;   // all the terminal got, the lines at exit among them

    void TearDown() override { pty_stop(t); }

    void watch_output() {
        terminal_bytes.clear();
        t.on_output = [this](const char* bytes, size_t length) {
            if (first_speed_row.empty()) first_speed_row = row_text(t, 2);
            terminal_bytes.append(bytes, length);
        };
    }

    // With `shim` loaded into the program alone (LD_PRELOAD), when given.
    void start(const std::vector<std::string>& arguments, const std::string& typed_ahead = "",
               const char* shim = nullptr) {
        ASSERT_FALSE(dir.path.empty());
        PtyOptions options;
        if (shim != nullptr) options.before_exec = [shim] { setenv("LD_PRELOAD", shim, 1); };
        ASSERT_TRUE(pty_start(t, binary, arguments, options));
        // Typed before the program can have read a key: waiting when its main loop begins.
        send_bytes(t, typed_ahead);
        watch_output();
    }

    // The line at exit of --control, as the terminal got it; empty when none.
    std::string exit_line() {
        const std::string start = name + ": --control=";
        const size_t at = terminal_bytes.rfind(start);
        if (at == std::string::npos) return "";
        const size_t end = terminal_bytes.find_first_of("\r\n", at);
        return terminal_bytes.substr(at, end - at);
    }

    std::string fifo(const char* file) {
        const std::string path = dir.path + "/" + file;
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
        return path;
    }

    bool status_shown(const std::string& speed_field) { return ::status_shown(t, speed_field); }

    void wait_for_status(const std::string& speed_field) {
        ::wait_for_status(t, speed_field, DEADLINE_MS);
    }

    void wait_for_lines(size_t count) {
        ASSERT_TRUE(wait_for(
            t, [&] { return whole_lines(read_file(pulses_path)) >= count; }, DEADLINE_MS))
            << "the stream has " << whole_lines(read_file(pulses_path)) << " lines, not " << count;
    }

    void run_for(int ms) {
        const int64_t end = monotonic_ns() + int64_t(ms) * 1000000;
        while (monotonic_ns() < end && !t.exited) pty_pump(t, 5);
    }

    void expect_exit_code(int code) {
        ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS)) << screen_dump(t);
        ASSERT_TRUE(WIFEXITED(t.wait_status)) << "wait status " << t.wait_status;
        EXPECT_EQ(WEXITSTATUS(t.wait_status), code);
        EXPECT_EQ(settings_changed_since_start(t), "");
    }

    // Esc at the keyboard: it goes on working beside every other source.
    void quit() {
        send_key(t, VTERM_KEY_ESCAPE);
        expect_exit_code(0);
    }
};

const std::string TOP_SPEED_ROW = "Скорость работы: 1000.1 тактов в секунду";

TEST_P(SpeedControl, SpeedTheTopFromTheFirstScreenWithFiftySixPulsesInTheFirstFullTick) {
    start({"--speed=1000.1", "--pulses=" + pulses_path});
    wait_for_status("1000.1");
    run_for(600);
    quit();
    EXPECT_EQ(first_speed_row, TOP_SPEED_ROW) << "no other speed was ever shown";
    const std::vector<Line> lines = parse_lines(read_file(pulses_path));
    ASSERT_GT(lines.size(), 112u);
    // The presses take the first pass; the window that the 170th opened
    // gives its pulses in the tick they end in, then 56 a tick.
    const int64_t first_full_tick = lines[0].tick + 1;
    std::map<int64_t, int> per_tick = lines_per_tick(lines);
    EXPECT_EQ(per_tick[first_full_tick], 56) << "tick " << first_full_tick;
    EXPECT_LE(lines[0].tick, 1) << "the presses took longer than a tick";
}

TEST_P(SpeedControl, SpeedLeavesTheHelpPageOfTheCommandLineToTheKeyboard) {
    start({"/?", "--speed=18.0"});
    ASSERT_TRUE(wait_for(
        t, [&] { return row_text(t, 1) == "Справка."; }, DEADLINE_MS))
        << screen_dump(t);
    run_for(300);
    EXPECT_EQ(row_text(t, 1), "Справка.") << "a press closed the help page";
    send_bytes(t, "x");
    wait_for_status("18.0");  // all 170 presses, none of them taken by the help page
    quit();
}

// Tick by tick from tick 1: one line a tick at 17.9, two in the tick of the
// "+" (its window opens at once), one a tick after it. The tick of the "+",
// or -1 when the lines are not so.
int64_t tick_of_the_press(const std::vector<Line>& lines) {
    const std::map<int64_t, int> per_tick = lines_per_tick(lines);
    int64_t press = -1, expected_tick = 1;
    for (const auto& [tick, count] : per_tick) {
        if (tick != expected_tick++) return -1;
        if (count == 2 && press < 0) {
            press = tick;
        } else if (count != 1 && tick != per_tick.rbegin()->first) {
            return -1;  // the last tick may hold the first pulse of a tick cut short, or both
        }
    }
    return press;
}

TEST_P(SpeedControl, SpeedSeventeenNineThenPlusGivesThePulsesOf170Presses) {
    struct Run {
        const char* how;
        std::vector<std::string> words;
        std::string typed_ahead;
        std::vector<Line> lines;
        int64_t press = -1;
    };
    Run runs[] = {{"--speed=17.9", {"--speed=17.9"}, "", {}, -1},
                  {"169 typed presses", {}, std::string(169, '+'), {}, -1}};
    for (Run& run : runs) {
        SCOPED_TRACE(run.how);
        pty_stop(t);
        t = PtyTerminal{};
        std::remove(pulses_path.c_str());
        run.words.push_back("--pulses=" + pulses_path);
        start(run.words, run.typed_ahead);
        wait_for_status("17.9");
        wait_for_lines(10);
        send_bytes(t, "+");
        wait_for_status("18.0");
        run_for(400);
        quit();
        run.lines = parse_lines(read_file(pulses_path));
        run.press = tick_of_the_press(run.lines);
        EXPECT_GE(run.press, 10)
            << "one line a tick from tick 1, two at the press, one a tick after";
        EXPECT_LE(run.press, 12) << "the press came a tick or two after the 10th line";
    }
    // Up to the press of the one that pressed first, the streams are the same.
    const int64_t first_press = std::min(runs[0].press, runs[1].press);
    std::vector<Line> before[2];
    for (int i = 0; i < 2; ++i)
        for (const Line& line : runs[i].lines)
            if (line.tick < first_press) before[i].push_back(line);
    EXPECT_EQ(before[0], before[1]);
    EXPECT_EQ(before[0].size(), size_t(first_press - 1));
}

// At most 128 bytes a tick: 1001 presses take 8 ticks, and every one counts.
TEST_P(SpeedControl, ControlTakesABurstAtATypistsPaceAndLosesNothing) {
    const std::string keys = fifo("keys");
    start({"--speed=900.0", "--control=" + keys, "--pulses=" + pulses_path});
    wait_for_status("900.0");
    wait_for_lines(1);
    const int64_t written_ns = monotonic_ns();
    write_into(keys, std::string(1001, '+'));
    wait_for_status("1000.1");
    const double ticks_taken = double(monotonic_ns() - written_ns) / 1e9 * TICKS_PER_SECOND;
    EXPECT_GE(ticks_taken, 6.9) << "1001 bytes at 128 a tick";
    run_for(500);
    const size_t lines_at_top = whole_lines(read_file(pulses_path));
    // 900 presses down, each taken: a single one lost would show 910.2.
    write_into(keys, std::string(900, '-'));
    wait_for_status("910.1");
    run_for(500);
    quit();

    const std::vector<Line> lines = parse_lines(read_file(pulses_path));
    ASSERT_GT(lines.size(), lines_at_top + 100);
    // No tick without its pulses while the keys came (presses within a
    // burst's window open pulses of their own: a tick may hold more than 56).
    std::map<int64_t, int> per_tick = lines_per_tick(lines);
    per_tick.erase(per_tick.begin());
    per_tick.erase(std::prev(per_tick.end()));
    int64_t expected_tick = per_tick.begin()->first;
    for (const auto& [tick, count] : per_tick) {
        EXPECT_EQ(tick, expected_tick++) << "no pulse in the tick before";
        EXPECT_GE(count, 50) << "tick " << tick;
    }
    // Then 56 a tick at 1000.1, and 51 at 910.1.
    auto whole_ticks = [&](size_t from, size_t to) {
        std::map<int64_t, int> ticks = lines_per_tick(
            std::vector<Line>(lines.begin() + std::ptrdiff_t(from), lines.begin() + std::ptrdiff_t(to)));
        ticks.erase(ticks.begin());
        ticks.erase(std::prev(ticks.end()));
        return ticks;
    };
    const std::map<int64_t, int> top = whole_ticks(lines_at_top - 300, lines_at_top);
    ASSERT_GE(top.size(), 3u);
    for (const auto& [tick, count] : top) EXPECT_EQ(count, 56) << "tick " << tick;
    const std::map<int64_t, int> low = whole_ticks(lines.size() - 300, lines.size());
    ASSERT_GE(low.size(), 3u);
    for (const auto& [tick, count] : low) EXPECT_EQ(count, 51) << "tick " << tick;
}

// A writer that never stops, into the FIFO or on standard input: the pulses
// keep to their ticks, the screen keeps up, Esc at the keyboard ends the
// program at once, and the flood costs little.
TEST_P(SpeedControl, ControlFloodThatNeverStopsHoldsUpNothing) {
    const std::string keys = fifo("keys");
    struct Case {
        const char* how;
        const char* speed;
        const char* flood;  // a shell command, or "-" for `yes +` on standard input
    };
    const Case cases[] = {
        {"yes x into the FIFO at 1.0", "1.0", "yes x | tr -d '\\n' >"},
        {"yes + into the FIFO at 1000.1", "1000.1", "yes + | tr -d '\\n' >"},
        {"yes + on standard input at 1000.1", "1000.1", "-"},
        // 3 bytes a key: the reads of 128 cut sequences, whose rest comes a tick later.
        {"cursor up into the FIFO at 1000.1", "1000.1", "yes \"$(printf '\\033[A')\" | tr -d '\\n' >"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        pty_stop(t);
        t = PtyTerminal{};
        std::remove(pulses_path.c_str());
        const std::vector<std::string> words = {"--speed=" + std::string(c.speed),
                                                "--pulses=" + pulses_path};
        std::unique_ptr<Writer> writer;
        if (std::string(c.flood) == "-") {
            ASSERT_TRUE(pty_start(t, "/bin/sh",
                                  {"-c", "yes + | exec \"$0\" --control=- \"$@\"", binary, words[0], words[1]}));
            watch_output();
        } else {
            std::vector<std::string> all = words;
            all.push_back("--control=" + keys);
            start(all);
            wait_for_status(std::string(c.speed) == "1.0" ? " 1.0" : c.speed);
            writer = std::make_unique<Writer>(std::string(c.flood) + " '" + keys + "'");
        }
        wait_for_status(std::string(c.speed) == "1.0" ? " 1.0" : c.speed);
        run_for(300);
        // The screen: the count moves on, as the stream does.
        const double cpu_before = cpu_seconds(t.pid);
        const int64_t watched_from = monotonic_ns();
        std::vector<std::string> counts_seen;
        while (monotonic_ns() - watched_from < 2500000000 && !t.exited) {
            pty_pump(t, 20);
            if (counts_seen.empty() || counts_seen.back() != row_text(t, 1))
                counts_seen.push_back(row_text(t, 1));
        }
        ASSERT_FALSE(t.exited) << "the flood ended the program";
        const double cpu = cpu_seconds(t.pid) - cpu_before;
        const double seconds = double(monotonic_ns() - watched_from) / 1e9;
        EXPECT_LE(cpu, seconds / 4) << cpu << " s of CPU in " << seconds << " s";
        EXPECT_GE(counts_seen.size(), std::string(c.speed) == "1.0" ? 2u : 20u)
            << "the count on the screen did not keep up:\n" << screen_dump(t);

        const int64_t esc_ns = monotonic_ns();
        send_key(t, VTERM_KEY_ESCAPE);
        ASSERT_TRUE(wait_for(t, [&] { return t.exited; }, DEADLINE_MS));
        const double esc_ms = double(monotonic_ns() - esc_ns) / 1e6;
        EXPECT_LE(esc_ms, 500) << "Esc at the keyboard took " << esc_ms << " ms";
        writer.reset();
        ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS));
        ASSERT_TRUE(WIFEXITED(t.wait_status)) << "wait status " << t.wait_status;
        EXPECT_EQ(WEXITSTATUS(t.wait_status), 0);

        const std::vector<Line> lines = parse_lines(read_file(pulses_path));
        if (std::string(c.speed) == "1.0") {
            ASSERT_GE(lines.size(), 2u);
            for (size_t i = 0; i < lines.size(); ++i)
                EXPECT_EQ(lines[i].tick, int64_t(18 * (i + 1))) << "pulse " << i + 1;
        } else {
            std::map<int64_t, int> per_tick = lines_per_tick(lines);
            per_tick.erase(per_tick.begin());
            per_tick.erase(std::prev(per_tick.end()));
            ASSERT_GE(per_tick.size(), 40u);
            int64_t expected_tick = per_tick.begin()->first;
            for (const auto& [tick, count] : per_tick) {
                EXPECT_EQ(tick, expected_tick++) << "no pulse in the tick before";
                EXPECT_EQ(count, 56) << "tick " << tick;
            }
        }
    }
}

// PATH deleted, then made again: the program lets the old FIFO go within a
// tick (a second name of it finds no reader), opens the new one as soon as
// it is there, and says so at exit; told by inotify, or without it by a look
// once a tick.
TEST_P(SpeedControl, ControlFollowsAFifoDeletedAndMadeAgain) {
    struct Case {
        const char* how;
        const char* shim;
    };
    const Case cases[] = {{"inotify", nullptr}, {"no inotify to be had", NO_INOTIFY_SHIM}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        pty_stop(t);
        t = PtyTerminal{};
        const std::string keys = dir.path + "/keys";
        const std::string old_name = dir.path + "/keys.old";
        std::remove(keys.c_str());
        std::remove(old_name.c_str());
        ASSERT_EQ(mkfifo(keys.c_str(), 0600), 0);
        ASSERT_EQ(link(keys.c_str(), old_name.c_str()), 0);
        start({"--control=" + keys}, "", c.shim);
        wait_for_status(" 1.0");
        write_into(keys, "++");
        wait_for_status(" 1.2");
        ASSERT_EQ(unlink(keys.c_str()), 0);
        EXPECT_TRUE(wait_for(t, [&] { return !has_reader(old_name); }, 500))
            << "the FIFO that PATH no longer names is still held";
        run_for(300);
        ASSERT_EQ(mkfifo(keys.c_str(), 0600), 0);
        EXPECT_TRUE(wait_for(t, [&] { return has_reader(keys); }, 500)) << "the new FIFO is not opened";
        write_into(keys, "+++");
        wait_for_status(" 1.5");
        quit();
        EXPECT_TRUE(std::regex_match(exit_line(),
                                     std::regex(name + ": --control=" + keys +
                                                ": control was lost at [0-9]+\\.[0-9]{3} s \\(PATH was "
                                                "removed\\); it came back at [0-9]+\\.[0-9]{3} s")))
            << exit_line();
    }
}

// PATH renamed over by a regular file while 1000 presses wait in the FIFO:
// the FIFO is let go within a tick, the keyboard goes on, the program rests,
// and the line at exit says that control did not come back and how many of
// the bytes were left unread: with the presses taken, all 1000.
TEST_P(SpeedControl, ControlLetsGoOfAFifoReplacedByAFile) {
    const std::string keys = fifo("keys");
    const std::string old_name = dir.path + "/keys.old";
    const std::string file = dir.path + "/file";
    ASSERT_EQ(link(keys.c_str(), old_name.c_str()), 0);
    std::ofstream(file) << "+";
    start({"--control=" + keys});
    wait_for_status(" 1.0");
    write_into(keys, std::string(1000, '+'));
    const std::string at_start = row_text(t, 2);
    ASSERT_TRUE(wait_for(t, [&] { return row_text(t, 2) != at_start; }, DEADLINE_MS));  // the first 128
    ASSERT_EQ(rename(file.c_str(), keys.c_str()), 0);
    EXPECT_TRUE(wait_for(t, [&] { return !has_reader(old_name); }, 500))
        << "the FIFO that PATH no longer names is still held";
    const Rest rest = watch_rest(t, 1.0);
    EXPECT_LE(rest.running, rest.samples / 4) << rest.summary();
    const std::string speed = row_text(t, 2);
    send_bytes(t, "+");
    ASSERT_TRUE(wait_for(t, [&] { return row_text(t, 2) != speed; }, DEADLINE_MS)) << screen_dump(t);
    quit();
    std::smatch m;
    const std::string line = exit_line();
    ASSERT_TRUE(std::regex_match(line, m,
                                 std::regex(name + ": --control=" + keys +
                                            ": control was lost at [0-9]+\\.[0-9]{3} s \\(PATH names a "
                                            "regular file\\), ([0-9]+) bytes left unread; it did not "
                                            "come back")))
        << line;
    const std::smatch shown = [&] {
        std::smatch s;
        const std::string row = row_text(t, 2);
        static const std::regex field("Скорость работы: +([0-9]+)\\.([0-9]) тактов в секунду");
        std::regex_match(row, s, field);
        return s;
    }();
    ASSERT_EQ(shown.size(), 3u) << row_text(t, 2);
    const int presses = std::stoi(shown[1].str()) * 10 + std::stoi(shown[2].str()) - 10 - 1;
    EXPECT_GE(presses, 128) << "the presses read before the FIFO was let go";
    EXPECT_LE(presses, 1000 - 128) << "the FIFO was let go late";
    EXPECT_EQ(presses + std::stoi(m[1].str()), 1000) << "taken and left unread";
}

TEST_P(SpeedControl, ControlTakesOneWriterAfterTheOtherAndRestsBetweenThem) {
    const std::string keys = fifo("keys");
    start({"--control=" + keys});
    wait_for_status(" 1.0");
    write_into(keys, "+++++");
    wait_for_status(" 1.5");
    // The writer has closed: the FIFO must not wake the program, let alone make it spin.
    const Rest rest = watch_rest(t, 2.0);
    EXPECT_LE(rest.wakeups, long(rest.ticks / 6) + 6)
        << rest.summary();  // about one a pulse: 1.5 a second
    EXPECT_LE(rest.running, rest.samples / 4) << rest.summary();
    write_into(keys, "++");
    wait_for_status(" 1.7");
    write_into(keys, "-");
    wait_for_status(" 1.6");
    quit();
}

TEST_P(SpeedControl, ControlTakesEscAndTheProgramEndsWithZero) {
    const std::string keys = fifo("keys");
    start({"--control=" + keys});
    wait_for_status(" 1.0");
    write_into(keys, "+++");
    wait_for_status(" 1.3");
    write_into(keys, "\x1b");
    expect_exit_code(0);
    EXPECT_TRUE(status_shown(" 1.3")) << screen_dump(t);  // left on the screen
}

// Each source decodes its own bytes: an ESC from one and the next bytes of
// the other are two keys, not one sequence ("\e[A", cursor up, does nothing).
TEST_P(SpeedControl, ControlAndKeyboardNeverJoinInOneSequence) {
    const std::string keys = fifo("keys");
    start({"--control=" + keys});
    wait_for_status(" 1.0");
    write_into(keys, "\x1b");
    send_bytes(t, "[A");
    expect_exit_code(0);

    pty_stop(t);
    t = PtyTerminal{};
    start({"--control=" + keys});
    wait_for_status(" 1.0");
    send_bytes(t, "\x1b");
    write_into(keys, "[A");
    expect_exit_code(0);
}

// Idle as without the option: the program sleeps from one pulse to the next.
TEST_P(SpeedControl, ControlOnAFifoThatNobodyWritesToAddsNoWakeUp) {
    const std::string keys = fifo("keys");
    struct Case {
        const char* how;
        std::vector<std::string> words;
    };
    const Case cases[] = {{"without --control", {}},
                          {"a FIFO that no writer opens", {"--control=" + keys}}};
    long wakeups[2] = {};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(cases[i].how);
        pty_stop(t);
        t = PtyTerminal{};
        start(cases[i].words);
        wait_for_status(" 1.0");
        run_for(100);  // whatever start-up still sends
        const Rest rest = watch_rest(t, 3.0);
        wakeups[i] = rest.wakeups;
        EXPECT_LE(rest.running, rest.samples / 4) << rest.summary();
        EXPECT_LE(rest.wakeups, 12) << rest.summary();  // at 1.0 about one a second
        quit();
    }
    EXPECT_LE(wakeups[1], wakeups[0] + 2)
        << "with the FIFO " << wakeups[1] << ", without " << wakeups[0];
}

TEST_P(SpeedControl, ControlOnStandardInputTakesAPipeAndAFifo) {
    // A pipe whose writer is gone at once: its bytes are keys, and the keyboard works.
    ASSERT_TRUE(
        pty_start(t, "/bin/sh", {"-c", "printf '+++++' | exec \"$0\" --control=-", binary}));
    wait_for_status(" 1.5");
    quit();

    // A FIFO on standard input, its writer gone: the program rests as it did before.
    pty_stop(t);
    t = PtyTerminal{};
    const std::string keys = fifo("keys");
    const int writer = open(keys.c_str(), O_RDWR | O_CLOEXEC);  // the shell's open must not wait
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(pty_start(t, "/bin/sh", {"-c", "exec \"$0\" --control=- <\"$1\"", binary, keys}));
    ASSERT_EQ(write(writer, "++", 2), 2);
    wait_for_status(" 1.2");
    close(writer);
    const Rest rest = watch_rest(t, 2.0);
    EXPECT_LE(rest.wakeups, 10) << rest.summary();
    EXPECT_LE(rest.running, rest.samples / 4) << rest.summary();
    quit();
}

// At 1000.1 with a stream the loop finds no time to wait, and reads
// --control=- each tick: standard input empty, its writer still there, a
// read finds nothing and waits for nothing. The count moves on, and a key
// from the terminal is read.
TEST_P(SpeedControl, AnEmptyStandardInputAtTheTopSpeedHoldsNothingUp) {
    const std::string keys = fifo("keys");
    const int writer = open(keys.c_str(), O_RDWR | O_CLOEXEC);  // the shell's open must not wait
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(pty_start(t, "/bin/sh",
                          {"-c", "exec \"$0\" --speed=1000.1 --pulses=\"$2\" --control=- <\"$1\"", binary, keys,
                           pulses_path}));
    wait_for_status("1000.1");
    std::vector<std::string> counts_seen;
    const int64_t watched_from = monotonic_ns();
    while (monotonic_ns() - watched_from < 1000000000 && !t.exited) {
        pty_pump(t, 20);
        if (counts_seen.empty() || counts_seen.back() != row_text(t, 1)) counts_seen.push_back(row_text(t, 1));
    }
    EXPECT_GE(counts_seen.size(), 5u) << "the count on the screen stood still:\n" << screen_dump(t);
    send_bytes(t, "-");
    wait_for_status("1000.0");
    quit();
    close(writer);
}

// A file put in the place of the FIFO between the program's look at PATH
// and its open is refused as any file is, not taken for keys.
TEST_P(SpeedControl, AFileSwappedInBetweenTheLookAndTheOpenIsRefused) {
    const std::string keys = fifo("keys");
    const std::string impostor = dir.path + "/impostor";
    const std::string log = dir.path + "/log";
    std::ofstream(impostor) << "+";
    PtyOptions options;
    options.before_exec = [&] {
        setenv("LD_PRELOAD", STREAM_FAULTS_SHIM, 1);
        setenv("FAULT_SWAP_IN", impostor.c_str(), 1);
        setenv("FAULT_SWAP_FIRST", keys.c_str(), 1);
        setenv("FAULT_LOG", log.c_str(), 1);
    };
    ASSERT_TRUE(pty_start(t, binary, {"--control=" + keys}, options));
    watch_output();
    ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS)) << "the file was taken for keys:\n" << screen_dump(t);
    EXPECT_EQ(read_file(log), "swapped\n");
    ASSERT_TRUE(WIFEXITED(t.wait_status)) << "wait status " << t.wait_status;
    EXPECT_EQ(WEXITSTATUS(t.wait_status), 2);
    EXPECT_EQ(exit_line(), name + ": --control=" + keys + ": not a FIFO (mkfifo makes one)");
}

// ---- Words that are refused --------------------------------------------------------

TEST_P(SpeedControl, EachRefusedWordIsOneLineAndStatusTwoWithTheTerminalUntouched) {
    ASSERT_FALSE(dir.path.empty());
    const std::string d = dir.path;
    const std::string locked = fifo("locked");  // ours alone: the other user may not open it
    const std::string file = d + "/file";
    std::ofstream(file) << "+";
    const std::string shared = fifo("shared");
    const std::string shared_link = d + "/shared.link";
    EXPECT_EQ(symlink(shared.c_str(), shared_link.c_str()), 0);
    const std::string both = ": the keys and the pulses need a FIFO each";
    struct Case {
        std::vector<std::string> words;
        std::string line;
        std::string input = "";
    };
    const Case cases[] = {
        {{"--speed=1000.2"}, "--speed=1000.2: out of range: the rate goes from 0.1 to 1000.1"},
        {{"--speed=0.0"}, "--speed=0.0: out of range: the rate goes from 0.1 to 1000.1"},
        {{"--speed=0.05"}, "--speed=0.05: one decimal only: the rate moves in steps of 0.1"},
        {{"--speed=1.05"}, "--speed=1.05: one decimal only: the rate moves in steps of 0.1"},
        {{"--speed=1.00"}, "--speed=1.00: one decimal only: the rate moves in steps of 0.1"},
        {{"--speed=abc"}, "--speed=abc: not a rate: write it as the status shows it, such as 18.0"},
        {{"--speed=+1.0"},
         "--speed=+1.0: not a rate: write it as the status shows it, such as 18.0"},
        {{"--speed= 1.0"},
         "--speed= 1.0: not a rate: write it as the status shows it, such as 18.0"},
        {{"--speed="}, "--speed=: no rate given"},
        {{"--speed=1"}, "--speed=1: one decimal is wanted, as the status shows it: 18.0, not 18"},
        {{"--speed=01.0"}, "--speed=01.0: no leading zero, as the status shows it: 1.0, not 01.0"},
        {{"--speed=18.0", "--speed=1.0"},
         "--speed=1.0: a second --speed (the first is --speed=18.0); see '" + name + " --help'"},
        {{"--control="}, "--control=: no path given"},
        {{"--control=" + d + "/none"}, "--control=" + d + "/none: No such file or directory"},
        {{"--control=" + file}, "--control=" + file + ": not a FIFO (mkfifo makes one)"},
        {{"--control=" + d}, "--control=" + d + ": not a FIFO (mkfifo makes one)"},
        {{"--control=/dev/null"}, "--control=/dev/null: not a FIFO (mkfifo makes one)"},
        {{"--control=" + locked}, "--control=" + locked + ": Permission denied"},
        {{"--control=-"}, "--control=-: standard input is a terminal, not a pipe or a FIFO"},
        {{"--control=-"}, "--control=-: standard input is not a pipe or a FIFO", file},
        {{"--control=/dev/null", "--control=-"},
         "--control=-: a second --control (the first is --control=/dev/null); see '" + name +
             " --help'"},
        // One file for both, whatever the names, the order or standard input.
        {{"--control=" + shared, "--pulses=" + shared},
         "--control=" + shared + ": the same file as --pulses=" + shared + both},
        {{"--pulses=" + shared_link, "--control=" + shared},
         "--control=" + shared + ": the same file as --pulses=" + shared_link + both},
        {{"--control=-", "--pulses=" + file}, "--control=-: the same file as --pulses=" + file + both,
         file},
        // The rate is read with the options, before any PATH is looked at.
        {{"--control=" + d + "/none", "--speed=5"},
         "--speed=5: one decimal is wanted, as the status shows it: 18.0, not 18"},
    };
    // As root the cases run as another user, who may not reach the build tree
    // (a checkout in a folder of mode 0700): a copy in the open folder serves.
    std::string runnable = binary;
    if (geteuid() == 0) {
        runnable = d + "/" + name;
        std::filesystem::copy_file(binary, runnable);
        chmod(runnable.c_str(), 0755);
        chmod(file.c_str(), 0644);
    } else {
        chmod(locked.c_str(), 0);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const Refusal r = run_refused(runnable, c.words, RunAs::ORDINARY_USER, c.input);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.terminal, name + ": " + c.line + "\r\n");  // nothing else: no mode, no clearing
        EXPECT_TRUE(r.settings_kept);
    }
}

// Short of file descriptors, at every limit from 4 to 12: the program runs,
// or it ends with one line that names what it could not have and why.
TEST_P(SpeedControl, EachDescriptorRefusedIsNamedWithItsReason) {
    const std::string keys = fifo("keys");
    int ran = 0;
    for (int limit = 4; limit <= 12; ++limit) {
        SCOPED_TRACE("at most " + std::to_string(limit) + " descriptors");
        pty_stop(t);
        t = PtyTerminal{};
        PtyOptions options;
        options.before_exec = [limit] {
            const rlimit few{rlim_t(limit), rlim_t(limit)};
            setrlimit(RLIMIT_NOFILE, &few);
        };
        ASSERT_TRUE(pty_start(t, binary, {"--control=" + keys, "--pulses=" + pulses_path}, options));
        watch_output();
        ASSERT_TRUE(wait_for(t, [&] { return t.exited || status_shown(" 1.0"); }, DEADLINE_MS))
            << screen_dump(t);
        if (!t.exited) {
            ++ran;
            quit();
            continue;
        }
        ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS));
        ASSERT_TRUE(WIFEXITED(t.wait_status));
        EXPECT_NE(WEXITSTATUS(t.wait_status), 0);
        EXPECT_TRUE(std::regex_match(terminal_bytes,
                                     std::regex(name + ": [^\r\n]+: Too many open files\r\n")))
            << terminal_bytes;
    }
    EXPECT_GE(ran, 1) << "no limit up to 12 lets the program run";
    EXPECT_LE(ran, 7) << "every limit from 6 up lets the program run: the test shows nothing";
}

TEST_P(SpeedControl, HelpNamesBothOptions) {
    FILE* help = popen((binary + " --help").c_str(), "r");
    ASSERT_NE(help, nullptr);
    std::string text;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, help)) > 0;) text.append(buffer, n);
    EXPECT_EQ(pclose(help), 0);
    for (const char* part :
         {"\n  --speed=RATE     start at RATE", "no leading zero", "0.1 to 1000.1",
          "\n  --control=PATH   take every byte", "FIFO", "\"-\": a pipe or FIFO on standard input",
          "read and write permission"})
        EXPECT_NE(text.find(part), std::string::npos) << part << " in\n" << text;
}

INSTANTIATE_TEST_SUITE_P(Binaries, SpeedControl, ::testing::Values(PULSEGEN_PATH, PULSEGEN_B_PATH),
                         binary_name);

}  // namespace

// --pulses=PATH on both binaries, on a pseudo-terminal read by a terminal
// emulator: a reader on a FIFO at 1.0 and at 1000.1, a reader that pauses
// and one that leaves, a regular file, standard output, and the PATHs that
// are refused before the terminal is touched.
#include <fcntl.h>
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
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pty_terminal.hpp"

namespace {

constexpr int DEADLINE_MS = 5000;

// ---- The stream's lines, judged apart from the program's arithmetic -------------

__extension__ typedef __int128 Wide;

// Tick k starts at k * 65536 / 1193182 s; in microseconds, to the nearest.
int64_t reference_us(int64_t tick) {
    return int64_t((Wide(tick) * 65536 * 1000000 * 2 + 1193182) / (Wide(1193182) * 2));
}

// The whole tick whose start, so rounded, is `us`; -1 when there is none.
int64_t tick_of(int64_t us) {
    const int64_t near = int64_t(Wide(us) * 1193182 / (Wide(65536) * 1000000));
    for (int64_t k = near - 1; k <= near + 1; ++k)
        if (k >= 0 && reference_us(k) == us) return k;
    return -1;
}

struct Line {
    uint64_t number;
    int64_t tick;
};

// Every line of the stream, each "N S.UUUUUU" on the tick grid; a line that
// is not fails the test. The text must end with a whole line.
std::vector<Line> parse_lines(const std::string& text) {
    std::vector<Line> lines;
    const std::regex pattern("([1-9][0-9]*) ([0-9]+)\\.([0-9]{6})");
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "a part line at the end: \"" << text.substr(start) << "\"";
            break;
        }
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        std::smatch m;
        if (!std::regex_match(line, m, pattern)) {
            ADD_FAILURE() << "not a pulse line: \"" << line << "\"";
            continue;
        }
        const int64_t us = std::stoll(m[2].str()) * 1000000 + std::stoll(m[3].str());
        const int64_t tick = tick_of(us);
        EXPECT_GE(tick, 0) << "not the start of a tick: \"" << line << "\"";
        lines.push_back({std::stoull(m[1].str()), tick});
    }
    return lines;
}

size_t whole_lines(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

// The numbers run 1, 2, 3... without a gap, and the ticks never go back.
void expect_gapless(const std::vector<Line>& lines) {
    for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i].number, i + 1) << "line " << i + 1;
        if (i > 0) {
            ASSERT_GE(lines[i].tick, lines[i - 1].tick) << "line " << i + 1;
        }
    }
}

// ---- Files -----------------------------------------------------------------------

struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/pulsegen_pulses_test.XXXXXX";
        if (mkdtemp(name) != nullptr) path = name;
        chmod(path.c_str(), 0755);  // the refused-PATH cases look in as another user
    }
    ~TempDir() {
        if (path.empty()) return;
        const std::string command = "chmod -R u+rwx '" + path + "' && rm -rf '" + path + "'";
        (void)!std::system(command.c_str());
    }
};

std::string read_file(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    close(fd);
    return text;
}

// The reading end of a FIFO, never waiting. Close-on-exec: the program must
// not hold a reader of its own stream.
struct FifoReader {
    int fd = -1;
    std::string text;
    bool ended = false;  // end of file: no writer holds the FIFO

    ~FifoReader() { stop(); }
    void start(const std::string& path) {
        fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
    }
    // The FIFO's own buffer down to one page, so that the program's buffer holds the rest.
    void shrink_pipe() { ASSERT_EQ(fcntl(fd, F_SETPIPE_SZ, 4096), 4096); }
    void take() {
        char buffer[65536];
        while (fd >= 0) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, size_t(n));
                continue;
            }
            ended = n == 0;
            return;
        }
    }
    void stop() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

// ---- The program -----------------------------------------------------------------

struct Pulses : ::testing::TestWithParam<const char*> {
    std::string binary = GetParam();
    std::string name = binary.substr(binary.find_last_of('/') + 1);
    TempDir dir;
    PtyTerminal t;
    std::string terminal_bytes;  // everything the program sent to its terminal

    void TearDown() override { pty_stop(t); }

    void start(const std::vector<std::string>& arguments) {
        ASSERT_FALSE(dir.path.empty());
        ASSERT_TRUE(pty_start(t, binary, arguments));
        t.on_output = [this](const char* bytes, size_t length) {
            terminal_bytes.append(bytes, length);
        };
    }

    std::string fifo(const char* file) {
        const std::string path = dir.path + "/" + file;
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
        return path;
    }

    bool status_shown(const std::string& speed_field) {
        return std::regex_match(row_text(t, 1), std::regex("Такт: -?[0-9]+\\.")) &&
               row_text(t, 2) == "Скорость работы: " + speed_field + " тактов в секунду" &&
               cursor_column(t) == 1 && cursor_row(t) == 3;
    }

    void wait_for_status(const std::string& speed_field, FifoReader* reader = nullptr) {
        ASSERT_TRUE(wait_for(
            t,
            [&] {
                if (reader != nullptr) reader->take();
                return status_shown(speed_field);
            },
            DEADLINE_MS))
            << "expected the speed \"" << speed_field << "\"; screen:\n" << screen_dump(t);
    }

    // The count on the screen, 16 bits as the program holds it.
    int shown_count() {
        std::smatch m;
        const std::string row = row_text(t, 1);
        if (!std::regex_match(row, m, std::regex("Такт: (-?[0-9]+)\\."))) return 99999;
        return std::stoi(m[1].str());
    }

    // Pumps the terminal (and reads the FIFO, if given) for `ms`.
    void run_for(int ms, FifoReader* reader = nullptr) {
        const int64_t end = monotonic_ns() + int64_t(ms) * 1000000;
        while (monotonic_ns() < end) {
            pty_pump(t, 5);
            if (reader != nullptr) reader->take();
        }
    }

    void speed_up_to_most(FifoReader* reader = nullptr) {
        send_bytes(t, std::string(9991, '+'));
        wait_for_status("1000.1", reader);
    }

    // Esc, then the end of the program and of its stream.
    void quit(FifoReader* reader = nullptr) {
        send_key(t, VTERM_KEY_ESCAPE);
        ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS)) << screen_dump(t);
        ASSERT_TRUE(WIFEXITED(t.wait_status)) << "wait status " << t.wait_status;
        EXPECT_EQ(WEXITSTATUS(t.wait_status), 0);
        if (reader != nullptr && reader->fd >= 0) {
            ASSERT_TRUE(wait_for(
                t,
                [&] {
                    reader->take();
                    return reader->ended;
                },
                DEADLINE_MS));
        }
    }

    // The line at exit about pulses not written, as the terminal got it; empty when none.
    std::string exit_line() {
        const std::string start = name + ": --pulses=";
        const size_t at = terminal_bytes.rfind(start);
        if (at == std::string::npos) return "";
        return terminal_bytes.substr(at, terminal_bytes.find('\n', at) - at);
    }
};

// Lines per tick, over the ticks from `first` to `last`.
std::map<int64_t, int> lines_per_tick(const std::vector<Line>& lines, int64_t first, int64_t last) {
    std::map<int64_t, int> count;
    for (const Line& line : lines)
        if (line.tick >= first && line.tick <= last) ++count[line.tick];
    return count;
}

TEST_P(Pulses, AFifoReaderThatComesLateGetsEveryPulseAtSpeedOne) {
    const std::string path = fifo("pulses");
    start({"--pulses=" + path});
    wait_for_status(" 1.0");  // a FIFO without a reader does not hold up the start
    run_for(1500);            // the first pulse, at 0.99 s, waits for the reader
    FifoReader reader;
    reader.start(path);
    run_for(3600, &reader);
    quit(&reader);

    const std::vector<Line> lines = parse_lines(reader.text);
    expect_gapless(lines);
    ASSERT_GE(lines.size(), 4u) << reader.text;
    EXPECT_EQ(int(lines.size()), shown_count());
    // One every 18 ticks from start-up; a wake-up late by more than a tick would make it 19.
    EXPECT_TRUE(lines[0].tick == 18 || lines[0].tick == 19) << lines[0].tick;
    for (size_t i = 1; i < lines.size(); ++i) {
        const int64_t step = lines[i].tick - lines[i - 1].tick;
        EXPECT_TRUE(step >= 18 && step <= 20) << "line " << i + 1 << ": " << step << " ticks";
    }
    EXPECT_EQ(exit_line(), "");
    EXPECT_EQ(row_text(t, 3), "");
}

TEST_P(Pulses, AFifoReaderAtTheHighestSpeedGetsFiftySixLinesATick) {
    const std::string path = fifo("pulses");
    FifoReader reader;
    reader.start(path);
    start({"--pulses=" + path});
    wait_for_status(" 1.0", &reader);
    speed_up_to_most(&reader);
    const size_t lines_before = whole_lines(reader.text);
    run_for(5000, &reader);
    quit(&reader);

    const std::vector<Line> lines = parse_lines(reader.text);
    expect_gapless(lines);
    ASSERT_GT(lines.size(), lines_before + 4000);
    EXPECT_EQ(int16_t(lines.size()), shown_count());
    // The ticks after the speed was reached, but the last, which Esc may have cut short.
    const int64_t first = lines[lines_before].tick + 1;
    const int64_t last = lines.back().tick - 1;
    const std::map<int64_t, int> per_tick = lines_per_tick(lines, first, last);
    for (const auto& [tick, count] : per_tick) EXPECT_EQ(count, 56) << "tick " << tick;
    // A loop held up by more than a tick skips one; on a quiet machine none is skipped.
    EXPECT_GE(double(per_tick.size()), 0.9 * double(last - first + 1));
    EXPECT_EQ(exit_line(), "");
}

TEST_P(Pulses, AReaderThatPausesGetsEveryLineTheBufferHeld) {
    const std::string path = fifo("pulses");
    FifoReader reader;
    reader.start(path);
    reader.shrink_pipe();
    start({"--pulses=" + path});
    wait_for_status(" 1.0", &reader);
    speed_up_to_most(&reader);
    run_for(1000, &reader);
    const int count_at_pause = shown_count();
    // Not reading: some 50 kB of lines wait, 4 kB of them in the FIFO and the
    // rest in the program's buffer; every one of them must come through.
    run_for(3000);
    const int count_at_resume = shown_count();
    EXPECT_GT(int16_t(count_at_resume - count_at_pause), 2500) << "the count went on meanwhile";
    run_for(1500, &reader);
    quit(&reader);

    const std::vector<Line> lines = parse_lines(reader.text);
    expect_gapless(lines);
    EXPECT_EQ(int16_t(lines.size()), shown_count());
    EXPECT_EQ(exit_line(), "");
}

TEST_P(Pulses, AReaderThatLeavesEndsTheStreamAndTheExitLineCountsWhatWasNotWritten) {
    const std::string path = fifo("pulses");
    FifoReader reader;
    reader.start(path);
    reader.shrink_pipe();
    start({"--pulses=" + path});
    wait_for_status(" 1.0", &reader);
    speed_up_to_most(&reader);
    run_for(1000, &reader);
    reader.stop();
    const int count_at_close = shown_count();
    run_for(1500);
    EXPECT_FALSE(t.exited);
    EXPECT_GT(int16_t(shown_count() - count_at_close), 1200) << "the count went on";
    quit();

    const std::vector<Line> lines = parse_lines(reader.text);
    expect_gapless(lines);
    const int total = shown_count();
    ASSERT_GT(total, 0);
    const std::string line = exit_line();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m,
                                 std::regex(name + ": --pulses=" + path +
                                            ": ([0-9]+) of ([0-9]+) pulses not written: "
                                            "([0-9]+) because the reader went away\r")))
        << "\"" << line << "\"";
    EXPECT_EQ(m[1].str(), m[3].str());
    const int64_t lost = std::stoll(m[1].str()), numbered = std::stoll(m[2].str());
    EXPECT_EQ(numbered, total);
    EXPECT_GT(lost, 1200);
    // What the reader did not take before it closed was lost in the FIFO's
    // page, which the program counts as written.
    const int64_t written = numbered - lost;
    EXPECT_GE(written, int64_t(lines.size()));
    EXPECT_LE(written - int64_t(lines.size()), 4096 / 11);
}

TEST_P(Pulses, AFifoThatNoReaderOpensKeepsItsLinesToTheEndAndTheBreakKeySaysSo) {
    const std::string path = fifo("pulses");
    start({"--pulses=" + path});
    wait_for_status(" 1.0");
    ASSERT_TRUE(wait_for(t, [&] { return shown_count() == 2; }, DEADLINE_MS)) << screen_dump(t);
    kill(t.pid, SIGINT);
    ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS));
    ASSERT_TRUE(WIFEXITED(t.wait_status));
    EXPECT_EQ(WEXITSTATUS(t.wait_status), 255);
    EXPECT_EQ(exit_line(), name + ": --pulses=" + path +
                               ": 2 of 2 pulses not written: 2 still buffered at exit"
                               " (no reader came)\r");
}

TEST_P(Pulses, LinesStillBufferedWhenASignalEndsTheProgramAreCounted) {
    const std::string path = fifo("pulses");
    FifoReader reader;
    reader.start(path);
    reader.shrink_pipe();
    start({"--pulses=" + path});
    wait_for_status(" 1.0", &reader);
    speed_up_to_most(&reader);
    run_for(500, &reader);
    run_for(1000);  // the reader stalls; the program's buffer fills
    kill(t.pid, SIGTERM);
    ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS));
    ASSERT_TRUE(WIFSIGNALED(t.wait_status));
    EXPECT_EQ(WTERMSIG(t.wait_status), SIGTERM);
    reader.take();
    EXPECT_TRUE(reader.ended);
    // The last write at the end may have cut a line, which counts as not written.
    const std::string whole = reader.text.substr(0, reader.text.rfind('\n') + 1);
    const std::vector<Line> lines = parse_lines(whole);
    expect_gapless(lines);

    std::smatch m;
    const std::string line = exit_line();
    ASSERT_TRUE(std::regex_match(line, m,
                                 std::regex(name + ": --pulses=" + path +
                                            ": ([0-9]+) of ([0-9]+) pulses not written: "
                                            "([0-9]+) still buffered at exit\r")))
        << "\"" << line << "\"";
    EXPECT_EQ(m[1].str(), m[3].str());
    const int64_t numbered = std::stoll(m[2].str());
    EXPECT_EQ(int16_t(numbered), shown_count());
    EXPECT_GT(std::stoll(m[1].str()), 500);
    EXPECT_EQ(int64_t(lines.size()) + std::stoll(m[1].str()), numbered);  // none lost unaccounted
}

TEST_P(Pulses, ARegularFileAtEighteenHoldsALineATickAndTheScreensCount) {
    const std::string path = dir.path + "/pulses.txt";
    {
        const int old = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(old, 0);
        ASSERT_EQ(write(old, "old text\nold text\n", 18), 18);  // truncated at the start
        close(old);
    }
    const std::string new_path = dir.path + "/new.txt";
    start({"--pulses=" + path});
    wait_for_status(" 1.0");
    send_bytes(t, std::string(170, '+'));
    wait_for_status("18.0");
    const size_t lines_before = whole_lines(read_file(path));
    run_for(2000);
    quit();

    const std::vector<Line> lines = parse_lines(read_file(path));
    expect_gapless(lines);
    EXPECT_EQ(int(lines.size()), shown_count());
    ASSERT_GT(lines.size(), lines_before + 30);
    const int64_t first = lines[lines_before].tick + 1;
    const std::map<int64_t, int> per_tick = lines_per_tick(lines, first, lines.back().tick);
    for (const auto& [tick, count] : per_tick) EXPECT_EQ(count, 1) << "tick " << tick;
    EXPECT_GE(double(per_tick.size()), 0.9 * double(lines.back().tick - first + 1));

    // A new file: 0666 less the umask that the program inherits (the test's own).
    const mode_t mask = umask(022);
    umask(mask);
    pty_stop(t);
    t = PtyTerminal{};
    start({"--pulses=" + new_path});
    wait_for_status(" 1.0");
    quit();
    struct stat file {};
    ASSERT_EQ(stat(new_path.c_str(), &file), 0);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_mode & 0777, 0666 & ~mask);
}

TEST_P(Pulses, StandardOutputCarriesTheLines) {
    start({"--pulses=-"});
    wait_for_status(" 1.0");
    ASSERT_TRUE(wait_for(t, [&] { return shown_count() == 2; }, DEADLINE_MS)) << screen_dump(t);
    quit();
    const std::vector<Line> lines = parse_lines(t.standard_output);
    expect_gapless(lines);
    ASSERT_EQ(lines.size(), 2u) << t.standard_output;
    EXPECT_EQ(t.standard_output.substr(0, 11), "1 0.988657\n");  // tick 18
}

TEST_P(Pulses, HelpNamesTheOptionAndItsLineFormat) {
    FILE* help = popen((binary + " --help").c_str(), "r");
    ASSERT_NE(help, nullptr);
    std::string text;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, help)) > 0;) text.append(buffer, n);
    EXPECT_EQ(pclose(help), 0);
    const size_t at = text.find("\n  --pulses=PATH    ");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string entry = text.substr(at, text.find("\n  --  ", at) - at);
    for (const char* part : {"\"N SECONDS\"", "\"-\"", "standard output", "1 MiB"})
        EXPECT_NE(entry.find(part), std::string::npos) << part << " in" << entry;
}

// ---- PATHs that are refused --------------------------------------------------------

struct Refusal {
    int exit_code = -1;
    std::string terminal;  // every byte that reached the terminal
    bool settings_kept = false;
};

bool same_settings(const termios& a, const termios& b) { return settings_changes(a, b).empty(); }

// Runs the binary to its end on a fresh pty, its controlling terminal and
// standard streams; as an ordinary user when the test runs as root, so that
// permissions count.
Refusal run_refused(const std::string& binary, const std::vector<std::string>& words) {
    Refusal result;
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return result;
    termios before{};
    tcgetattr(master, &before);
    const pid_t pid = fork();
    if (pid == 0) {
        close(master);
        if (login_tty(slave) != 0) _exit(126);
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(125);
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    close(slave);
    const int64_t deadline = monotonic_ns() + int64_t(DEADLINE_MS) * 1000000;
    char buffer[4096];
    for (ssize_t n; monotonic_ns() < deadline;) {
        n = read(master, buffer, sizeof buffer);
        if (n > 0) result.terminal.append(buffer, size_t(n));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO: the program has gone
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == 0) kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    termios after{};
    tcgetattr(master, &after);
    result.settings_kept = same_settings(before, after);
    close(master);
    return result;
}

TEST_P(Pulses, APathThatCannotBeWrittenToIsOneLineAndStatusTwoWithTheTerminalUntouched) {
    ASSERT_FALSE(dir.path.empty());
    const std::string locked = dir.path + "/locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    struct Case {
        std::vector<std::string> words;
        std::string line;
    };
    const std::string d = dir.path;
    const Case cases[] = {
        {{"--pulses=" + d + "/none/p"}, "--pulses=" + d + "/none/p: No such file or directory"},
        {{"--pulses=" + locked + "/p"}, "--pulses=" + locked + "/p: Permission denied"},
        {{"--pulses=" + d}, "--pulses=" + d + ": Is a directory"},
        {{"--pulses="}, "--pulses=: no path given"},
        {{"/?", "--pulses=" + d + "/a", "--pulses=" + d + "/b"},
         "--pulses=" + d + "/b: a second --pulses (the first is --pulses=" + d + "/a); see '" +
             name + " --help'"},
        {{"--pulses=-"}, "--pulses=-: standard output is the terminal the screen is drawn on"},
        {{"--pulses=/dev/tty"}, "--pulses=/dev/tty: that is the terminal the screen is drawn on"},
    };
    // As root the cases run as another user, who may not reach the build tree
    // (a checkout in a folder of mode 0700): a copy in the open folder serves.
    std::string runnable = binary;
    if (geteuid() == 0) {
        runnable = d + "/" + name;
        std::filesystem::copy_file(binary, runnable);
        chmod(runnable.c_str(), 0755);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const Refusal r = run_refused(runnable, c.words);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.terminal, name + ": " + c.line + "\r\n");  // nothing else: no mode, no clearing
        EXPECT_TRUE(r.settings_kept);
    }
    struct stat file {};
    EXPECT_NE(stat((d + "/a").c_str(), &file), 0) << "the first of two --pulses was opened";
    EXPECT_NE(stat((d + "/b").c_str(), &file), 0);
}

std::string binary_name(const ::testing::TestParamInfo<const char*>& info) {
    std::string path = info.param;
    return path.substr(path.find_last_of('/') + 1);
}

INSTANTIATE_TEST_SUITE_P(Binaries, Pulses, ::testing::Values(PULSEGEN_PATH, PULSEGEN_B_PATH),
                         binary_name);

}  // namespace

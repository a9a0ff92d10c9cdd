// --pulses=PATH on both binaries, on a pseudo-terminal read by a terminal
// emulator: a reader on a FIFO at 1.0 and at 1000.1, a reader that pauses,
// one that leaves and one that comes back, a FIFO replaced before its reader
// came, a regular file and a limit on its size, standard output, a fault
// signal from outside, the PATHs that are refused before the terminal is
// touched, and the files left alone when the program does not run.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pty_terminal.hpp"
#include "syscall_guards.hpp"
#include "support.hpp"

namespace {

constexpr int DEADLINE_MS = 5000;

// ---- The stream's lines, judged apart from the program's arithmetic -------------

__extension__ typedef __int128 Wide;

using Line = PulseLine;

// The longest line the runs here write: "99999 999.999999\n".
constexpr size_t PULSE_LINE_LONGEST = 17;

// Whether process `pid` has `path` open.
bool holds(pid_t pid, const std::string& path) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::error_code link_error;
        if (std::filesystem::read_symlink(entry.path(), link_error).string() == path) return true;
    }
    return false;
}

// ---- Files -----------------------------------------------------------------------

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
    // Reads at most `most` bytes, once.
    void take_some(size_t most) {
        char buffer[65536];
        const ssize_t n = fd >= 0 ? read(fd, buffer, std::min(most, sizeof buffer)) : -1;
        if (n > 0) text.append(buffer, size_t(n));
        ended = n == 0;
    }
    void take() {
        if (fd >= 0) ended = take_available(fd, text);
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

    void restart() {
        pty_stop(t);
        t = PtyTerminal{};
        terminal_bytes.clear();
    }

    void start(const std::vector<std::string>& arguments, const PtyOptions& options = {}) {
        ASSERT_FALSE(dir.path.empty());
        ASSERT_TRUE(pty_start(t, binary, arguments, options));
        t.on_output = [this](const char* bytes, size_t length) {
            terminal_bytes.append(bytes, length);
        };
    }

    std::string fifo(const char* file) {
        const std::string path = dir.path + "/" + file;
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
        return path;
    }

    // As root, run_refused runs the binary as another user, who may not reach
    // the build tree (a checkout in a folder of mode 0700): a copy in the open folder serves.
    std::string runnable_as_another_user() {
        if (geteuid() != 0) return binary;
        const std::string copy = dir.path + "/" + name;
        std::filesystem::copy_file(binary, copy, std::filesystem::copy_options::skip_existing);
        chmod(copy.c_str(), 0755);
        return copy;
    }

    bool status_shown(const std::string& speed_field) { return ::status_shown(t, speed_field); }

    void wait_for_status(const std::string& speed_field, FifoReader* reader = nullptr) {
        ::wait_for_status(t, speed_field, DEADLINE_MS, [&] {
            if (reader != nullptr) reader->take();
        });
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

    const std::vector<Line> lines = parse_pulse_lines(reader.text);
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

    const std::vector<Line> lines = parse_pulse_lines(reader.text);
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

    const std::vector<Line> lines = parse_pulse_lines(reader.text);
    expect_gapless(lines);
    EXPECT_EQ(int16_t(lines.size()), shown_count());
    EXPECT_EQ(exit_line(), "");
}

// The reader pauses (lines wait in the program's buffer), then closes.
// A FIFO may get a reader again, so its lines stay buffered; a pipe's reader
// is gone for good, and so are its lines. Either way each is counted.
TEST_P(Pulses, AReaderThatLeavesLeavesEveryLineNotWrittenCounted) {
    struct Case {
        const char* stream;
        const char* reason;  // of the lines not written, as a regular expression
    };
    const Case cases[] = {{"a FIFO", "still buffered at exit( \\([^)]*\\))?"},
                          {"standard output, a pipe", "because the reader went away"}};
    auto run = [&](const Case& c) {
        const bool to_fifo = std::string(c.stream) == "a FIFO";
        const std::string path = to_fifo ? fifo("leaves") : "-";
        FifoReader reader;
        PtyOptions options;
        if (to_fifo) {
            reader.start(path);
        } else {
            int ends[2];
            ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);  // fd 1 blocking, as a shell's pipe is
            reader.fd = ends[0];
            fcntl(reader.fd, F_SETFL, O_NONBLOCK);
            options.standard_fds[1] = ends[1];
            start({"--pulses=-"}, options);
            close(ends[1]);
        }
        reader.shrink_pipe();
        if (to_fifo) start({"--pulses=" + path});
        wait_for_status(" 1.0", &reader);
        speed_up_to_most(&reader);
        run_for(500, &reader);
        run_for(1000);  // some 15 kB of lines wait, 4 kB of them in the pipe
        reader.stop();
        const int count_at_close = shown_count();
        run_for(1500);
        ASSERT_FALSE(t.exited) << "wait status " << t.wait_status;
        EXPECT_GT(int16_t(shown_count() - count_at_close), 1200) << "the count went on";
        quit();

        const std::vector<Line> lines = parse_pulse_lines(reader.text);
        expect_gapless(lines);
        std::smatch m;
        const std::string line = exit_line();
        ASSERT_TRUE(std::regex_match(line, m,
                                     std::regex(name + ": --pulses=" + path +
                                                ": ([0-9]+) of ([0-9]+) pulses not written: "
                                                "([0-9]+) " + c.reason + "\r")))
            << "\"" << line << "\"";
        EXPECT_EQ(m[1].str(), m[3].str());
        const int64_t not_written = std::stoll(m[1].str()), numbered = std::stoll(m[2].str());
        EXPECT_EQ(int16_t(numbered), shown_count());
        EXPECT_GT(not_written, 2000);
        // What the reader did not take before it closed was lost in the pipe's
        // page, which the program counts as written.
        const int64_t written = numbered - not_written;
        EXPECT_GE(written, int64_t(lines.size()));
        EXPECT_LE(written - int64_t(lines.size()), 4096 / 11) << "lines lost without a count";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stream);
        run(c);
        restart();
    }
}

// At 18.0 a reader reads a second and closes; a second reader opens the FIFO
// a second later, as `cat PATH` would (its open waits for a writer), and
// takes up the numbers where the first left them.
TEST_P(Pulses, AFifosReaderMayComeBackAndGetsTheLinesThatWaited) {
    const std::string path = fifo("pulses");
    FifoReader first;
    first.start(path);
    start({"--pulses=" + path});
    wait_for_status(" 1.0", &first);
    send_bytes(t, std::string(170, '+'));
    wait_for_status("18.0", &first);
    run_for(1000, &first);
    first.stop();
    run_for(1000);  // some 18 lines wait

    std::atomic<int> second_fd{-1};
    std::thread opening([&] { second_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    const bool opened = wait_for(t, [&] { return second_fd >= 0; }, DEADLINE_MS);
    if (!opened) {
        // A writer of the test's own lets the open return.
        const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        opening.join();
        if (writer >= 0) close(writer);
    } else {
        opening.join();
    }
    ASSERT_TRUE(opened) << "the second reader's open waited for a writer that never came";
    FifoReader second;
    second.fd = second_fd;
    fcntl(second.fd, F_SETFL, O_NONBLOCK);
    run_for(1000, &second);
    quit(&second);

    const std::vector<Line> first_lines = parse_pulse_lines(first.text);
    const std::vector<Line> second_lines = parse_pulse_lines(second.text);
    expect_gapless(first_lines);
    ASSERT_FALSE(first_lines.empty());
    ASSERT_GT(second_lines.size(), 18u + 10u) << "the lines that waited, and those after";
    const uint64_t last_of_first = first_lines.back().number;
    // At most one line torn at the close: it is counted as not written.
    const uint64_t skipped = second_lines[0].number - last_of_first - 1;
    EXPECT_LE(skipped, 1u) << "the second reader began at " << second_lines[0].number
                           << ", the first ended at " << last_of_first;
    for (size_t i = 1; i < second_lines.size(); ++i)
        ASSERT_EQ(second_lines[i].number, second_lines[0].number + i) << "line " << i + 1;
    EXPECT_EQ(int64_t(first_lines.size() + skipped + second_lines.size()), shown_count());
    if (skipped == 0) {
        EXPECT_EQ(exit_line(), "");
    } else {
        EXPECT_TRUE(std::regex_search(exit_line(), std::regex(": 1 of [0-9]+ pulses not written")))
            << exit_line();
    }
}

// A write that finds no room waits for room, not for the next tick (54.9 ms
// away) nor the next pulse: at 1.0, between pulses, every time the reader
// takes the page the pipe holds, the next page follows at once.
TEST_P(Pulses, ABacklogMovesOnAsSoonAsTheReaderMakesRoom) {
    const std::string path = fifo("pulses");
    FifoReader reader;
    reader.start(path);
    reader.shrink_pipe();
    start({"--pulses=" + path});
    wait_for_status(" 1.0", &reader);
    speed_up_to_most(&reader);
    run_for(5000);  // some 70 kB wait: seventeen pages, of which nine are taken below
    send_bytes(t, std::string(9991, '-'));
    wait_for_status(" 1.0");

    std::vector<double> delays_ms;
    for (int i = 0; i < 9; ++i) {
        reader.take_some(65536);  // one read, one page: the pipe is empty, room for the next write
        const int64_t room_made = monotonic_ns();
        pollfd ready{reader.fd, POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 500), 1) << "no more lines came within 500 ms";
        delays_ms.push_back(double(monotonic_ns() - room_made) / 1e6);
        run_for(20);
    }
    std::vector<double> sorted = delays_ms;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    std::printf("%s: the backlog moved on %.2f ms (median) after the reader made room:", name.c_str(),
                median);
    for (double ms : delays_ms) std::printf(" %.2f", ms);
    std::printf("\n");
    RecordProperty("median ms", std::to_string(median));
    EXPECT_LT(median, 10.0);
    run_for(100, &reader);
    quit(&reader);
    expect_gapless(parse_pulse_lines(reader.text));
}

// kill -SEGV from another process, while lines wait: the program cannot go
// on, yet it gives the reader what fits and says what did not, then ends by
// that signal. It is stopped meanwhile, so that the room the reader makes
// is still there when the signal comes; the reader then reads nothing more
// until the program has ended, or it could make room for every line during
// that last write, and then rightly no line at exit would come.
TEST_P(Pulses, AFaultSignalFromOutsideStillWritesWhatWaitsAndTheExitLine) {
    const std::string path = fifo("pulses");
    FifoReader reader;
    reader.start(path);
    reader.shrink_pipe();
    start({"--pulses=" + path});
    wait_for_status(" 1.0", &reader);
    speed_up_to_most(&reader);
    run_for(500, &reader);
    run_for(1000);  // the reader stops reading: lines wait
    kill(t.pid, SIGSTOP);
    run_for(50);
    reader.take();
    const size_t taken_before = reader.text.size();
    kill(t.pid, SIGSEGV);
    kill(t.pid, SIGCONT);
    ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS)) << screen_dump(t);
    reader.take();  // the pipe's page, then the end: no writer is left
    ASSERT_TRUE(reader.ended);
    ASSERT_TRUE(WIFSIGNALED(t.wait_status)) << "wait status " << t.wait_status;
    EXPECT_EQ(WTERMSIG(t.wait_status), SIGSEGV);
    EXPECT_GT(reader.text.size(), taken_before) << "no last write after the signal";
    const std::vector<Line> lines = parse_pulse_lines(reader.text);
    expect_gapless(lines);
    std::smatch m;
    const std::string line = exit_line();
    ASSERT_TRUE(std::regex_match(line, m,
                                 std::regex(name + ": --pulses=" + path +
                                            ": ([0-9]+) of ([0-9]+) pulses not written: "
                                            "([0-9]+) still buffered at exit\r")))
        << "\"" << line << "\"";
    EXPECT_EQ(int16_t(std::stoll(m[2].str())), shown_count());
    EXPECT_EQ(int64_t(lines.size()) + std::stoll(m[1].str()), std::stoll(m[2].str()));
}

// A file-size limit (ulimit -f) turns the write that meets it into an
// error: the stream ends there, with a whole line, and the program goes on.
// With standard error closed, that fd is /dev/null: the exit line reaches
// neither the file nor the terminal.
TEST_P(Pulses, AFileSizeLimitEndsTheStreamNotTheProgram) {
    auto run = [&](bool error_closed) {
        const std::string path = dir.path + (error_closed ? "/closed.txt" : "/open.txt");
        PtyOptions options;
        options.before_exec = [] {
            rlimit limit{};
            getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = 1024;
            setrlimit(RLIMIT_FSIZE, &limit);
        };
        if (error_closed) options.standard_fds[2] = CLOSED_FD;
        start({"--pulses=" + path}, options);
        wait_for_status(" 1.0");
        speed_up_to_most();
        if (error_closed) {
            EXPECT_EQ(fd_target(t.pid, 2), "/dev/null");
        }
        const int count_at_most = shown_count();
        run_for(1000);
        ASSERT_FALSE(t.exited) << "wait status " << t.wait_status;
        EXPECT_GT(int16_t(shown_count() - count_at_most), 500) << "the count went on";
        quit();

        const std::string text = read_file(path);
        EXPECT_GT(text.size(), 1024u - PULSE_LINE_LONGEST);
        EXPECT_LE(text.size(), 1024u);
        const std::vector<Line> lines = parse_pulse_lines(text);
        expect_gapless(lines);
        if (error_closed) {
            EXPECT_EQ(exit_line(), "");
            return;
        }
        std::smatch m;
        const std::string line = exit_line();
        ASSERT_TRUE(std::regex_match(line, m,
                                     std::regex(name + ": --pulses=" + path +
                                                ": ([0-9]+) of ([0-9]+) pulses not written: "
                                                "(.*, )?([0-9]+) because of a write error "
                                                "\\(File too large\\)(, .*)?\r")))
            << "\"" << line << "\"";
        EXPECT_EQ(int16_t(std::stoll(m[2].str())), shown_count());
        EXPECT_EQ(int64_t(lines.size()) + std::stoll(m[1].str()), std::stoll(m[2].str()));
    };
    for (bool error_closed : {false, true}) {
        SCOPED_TRACE(error_closed ? "standard error closed" : "standard error on the terminal");
        run(error_closed);
        restart();
    }
}

// A FIFO that had no reader at the start, renamed over before one comes:
// the program writes only to the FIFO it checked.
TEST_P(Pulses, AFifoReplacedByAnotherFileIsNeverWrittenTo) {
    auto run = [&](bool by_link) {
        const std::string path = fifo(by_link ? "linked" : "replaced");
        start({"--pulses=" + path});
        wait_for_status(" 1.0");
        const std::string other = path + ".new";
        if (by_link) {
            ASSERT_EQ(symlink(ptsname(t.master), other.c_str()), 0);
        } else {
            const int file = open(other.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_EQ(write(file, "untouched\n", 10), 10);
            close(file);
        }
        ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
        send_bytes(t, std::string(170, '+'));
        wait_for_status("18.0");
        run_for(1000);  // a line a tick, and every wait a chance to open PATH
        quit();
        if (!by_link) {
            EXPECT_EQ(read_file(path), "untouched\n");
        }
        EXPECT_FALSE(std::regex_search(terminal_bytes, std::regex("[0-9]+ [0-9]+\\.[0-9]{6}")))
            << "a pulse line reached the terminal";
        EXPECT_TRUE(std::regex_search(
            exit_line(), std::regex("pulses not written: .*because the FIFO was replaced by another file")))
            << "\"" << exit_line() << "\"";
    };
    for (bool by_link : {false, true}) {
        SCOPED_TRACE(by_link ? "by a link to the program's own terminal" : "by a regular file");
        run(by_link);
        restart();
    }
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

// A pipe's buffer takes a line in part when the room ends inside it: a
// write of more than its page is cut where the page ends. The stream still
// ends with a whole line, and every line not written is counted. The third
// reader empties the pipe while the program is stopped, so that the last
// write, at the end, finds a whole page of room.
TEST_P(Pulses, LinesStillBufferedWhenASignalEndsTheProgramAreCountedAndNoneIsTorn) {
    enum Reader { STOPS, READS_LITTLE, EMPTIES_IT_AT_THE_END };
    const char* readers[] = {"stops reading", "reads 100 bytes in 20 ms",
                             "stops reading, then empties the pipe while the program is stopped"};
    auto run = [&](Reader how) {
        const std::string path = fifo(("pulses" + std::to_string(how)).c_str());
        FifoReader reader;
        reader.start(path);
        reader.shrink_pipe();
        start({"--pulses=" + path});
        wait_for_status(" 1.0", &reader);
        speed_up_to_most(&reader);
        run_for(500, &reader);
        for (int i = 0; i < 100; ++i) {  // the program's buffer fills
            run_for(20);
            if (how == READS_LITTLE) reader.take_some(100);
        }
        if (how == EMPTIES_IT_AT_THE_END) {
            kill(t.pid, SIGSTOP);
            run_for(50);
            reader.take();
        }
        kill(t.pid, SIGTERM);
        if (how == EMPTIES_IT_AT_THE_END) kill(t.pid, SIGCONT);
        ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS));
        ASSERT_TRUE(WIFSIGNALED(t.wait_status));
        EXPECT_EQ(WTERMSIG(t.wait_status), SIGTERM);
        reader.take();
        EXPECT_TRUE(reader.ended);
        const std::vector<Line> lines = parse_pulse_lines(reader.text);  // a whole line last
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
    };
    for (Reader how : {STOPS, READS_LITTLE, EMPTIES_IT_AT_THE_END}) {
        SCOPED_TRACE(std::string("the reader ") + readers[how]);
        run(how);
        restart();
    }
}

TEST_P(Pulses, ARegularFileAtEighteenHoldsALineATickAndTheScreensCount) {
    const std::string path = dir.path + "/pulses.txt";
    {
        const int old = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(old, 0);
        // More than the run writes, all of which must go at the start.
        std::string text;
        for (int i = 0; i < 4096; ++i) text += "old text\n";
        ASSERT_EQ(write(old, text.data(), text.size()), ssize_t(text.size()));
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

    const std::string text = read_file(path);
    ASSERT_EQ(text.find("old text"), std::string::npos) << "not truncated at the start";
    const std::vector<Line> lines = parse_pulse_lines(text);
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
    const std::vector<Line> lines = parse_pulse_lines(t.standard_output);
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
        // A control byte of the PATH is shown as '?', not sent to the terminal.
        {{"--pulses=" + d + "/none/\x1b[2Jp"}, "--pulses=" + d + "/none/?[2Jp: No such file or directory"},
        {{"--pulses=" + locked + "/p"}, "--pulses=" + locked + "/p: Permission denied"},
        {{"--pulses=" + d}, "--pulses=" + d + ": Is a directory"},
        {{"--pulses="}, "--pulses=: no path given"},
        {{"/?", "--pulses=" + d + "/a", "--pulses=" + d + "/b"},
         "--pulses=" + d + "/b: a second --pulses (the first is --pulses=" + d + "/a); see '" +
             name + " --help'"},
        {{"--pulses=-"}, "--pulses=-: standard output is the terminal the screen is drawn on"},
        {{"--pulses=/dev/tty"}, "--pulses=/dev/tty: that is the terminal the screen is drawn on"},
    };
    const std::string runnable = runnable_as_another_user();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const Refusal r = run_refused(runnable, c.words, RunAs::ORDINARY_USER);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.terminal, name + ": " + c.line + "\r\n");  // nothing else: no mode, no clearing
        EXPECT_TRUE(r.settings_kept);
    }
    struct stat file {};
    EXPECT_NE(stat((d + "/a").c_str(), &file), 0) << "the first of two --pulses was opened";
    EXPECT_NE(stat((d + "/b").c_str(), &file), 0);
}

// A standard error that nobody reads, its pipe full and blocking, holds up
// no way out: the line at exit is given a moment, not a wait.
TEST_P(Pulses, AStandardErrorThatTakesNothingDoesNotHoldUpTheExit) {
    int error_pipe[2];
    ASSERT_EQ(pipe2(error_pipe, O_CLOEXEC), 0);
    fcntl(error_pipe[1], F_SETFL, O_NONBLOCK);
    const std::string page(4096, 'x');
    while (write(error_pipe[1], page.data(), page.size()) > 0) {
    }
    while (write(error_pipe[1], "x", 1) > 0) {
    }
    fcntl(error_pipe[1], F_SETFL, 0);  // full, and blocking for the program
    PtyOptions options;
    options.standard_fds[2] = error_pipe[1];
    start({"--pulses=" + fifo("unread")}, options);  // its lines are not written: a line at exit
    wait_for_status(" 1.0");
    run_for(1200);
    const int64_t asked = monotonic_ns();
    send_key(t, VTERM_KEY_ESCAPE);
    ASSERT_TRUE(wait_for(t, [&] { return t.exited; }, 4 * DEADLINE_MS)) << "still running";
    const int64_t ms = (monotonic_ns() - asked) / 1000000;
    EXPECT_LT(ms, 2000) << "the exit took " << ms << " ms";  // 10 ms allowed, and a loaded machine
    EXPECT_TRUE(WIFEXITED(t.wait_status) && WEXITSTATUS(t.wait_status) == 0)
        << "wait status " << t.wait_status;
    close(error_pipe[0]);
    close(error_pipe[1]);
}

// Only the terminal the screen is drawn on is refused: another one is a
// device like any other, and gets the lines.
TEST_P(Pulses, ATerminalOtherThanTheScreensGetsTheLines) {
    int master = -1, other = -1;
    ASSERT_EQ(openpty(&master, &other, nullptr, nullptr, nullptr), 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(other, &raw), 0);
    cfmakeraw(&raw);  // the lines as written, without a carriage return added
    ASSERT_EQ(tcsetattr(other, TCSANOW, &raw), 0);
    const std::string path = ttyname(other);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    start({"--pulses=" + path});
    wait_for_status(" 1.0");
    std::string text;
    EXPECT_TRUE(wait_for(
        t,
        [&] {
            char buffer[4096];
            for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)
                text.append(buffer, size_t(n));
            return text.find('\n') != std::string::npos;
        },
        DEADLINE_MS));
    quit();
    close(other);
    close(master);
    EXPECT_TRUE(std::regex_search(text, std::regex("^1 [0-9]+\\.[0-9]{6}\n"))) << text;
}

// A socket is no FIFO: a writer's open of either fails alike while nobody
// reads, but a socket never gets a reader that way.
TEST_P(Pulses, AUnixSocketAtPathIsRefusedAsOneLine) {
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.path + "/socket";
    const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listening, 1), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);  // open to the other user the case runs as
    const Refusal r =
        run_refused(runnable_as_another_user(), {"--pulses=" + path}, RunAs::ORDINARY_USER);
    close(listening);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(std::regex_match(r.terminal, std::regex(name + ": --pulses=" + path + ": [^\r\n]+\r\n")))
        << "\"" << r.terminal << "\"";
    EXPECT_TRUE(r.settings_kept);
}

// ---- Nothing touched before the program has decided to run ---------------------

struct Outcome {
    int exit_code = -1;
    std::string standard_error;
};

// Runs the binary in a session of its own, without a controlling terminal,
// fds 0 and 1 on /dev/null, fd 2 a pipe (or closed).
Outcome run_without_terminal(const std::string& binary, const std::vector<std::string>& words,
                             bool error_closed) {
    Outcome result;
    int error[2];
    if (pipe2(error, O_CLOEXEC) != 0) return result;
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        if (error_closed) {
            close(STDERR_FILENO);
        } else {
            dup2(error[1], STDERR_FILENO);
        }
        close_range(3, ~0U, 0);
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    close(error[1]);
    const int64_t deadline = monotonic_ns() + int64_t(DEADLINE_MS) * 1000000;
    char buffer[4096];
    while (monotonic_ns() < deadline) {
        pollfd readable{error[0], POLLIN, 0};
        if (poll(&readable, 1, 100) <= 0) continue;
        const ssize_t n = read(error[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.standard_error.append(buffer, size_t(n));
    }
    close(error[0]);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (monotonic_ns() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(1000);
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

// A file as it stands: its bytes, mode and last change; "none" when absent.
std::string file_state(const std::string& path) {
    struct stat file {};
    if (stat(path.c_str(), &file) != 0) return "none";
    char line[96];
    std::snprintf(line, sizeof line, "mode %o, modified %lld.%09ld, ", unsigned(file.st_mode & 07777),
                  (long long)file.st_mtim.tv_sec, file.st_mtim.tv_nsec);
    const std::string text = read_file(path);
    const bool old = !text.empty() && text.find_first_not_of("old text\n") == std::string::npos;
    return line + std::to_string(text.size()) + " bytes" + (old ? " of old text" : ": " + text.substr(0, 60));
}

TEST_P(Pulses, NoFileIsTouchedUnlessTheProgramRuns) {
    struct File {
        const char* what;
        bool exists;
        mode_t mode;
    };
    const File files[] = {
        {"a file that holds more than a run writes", true, 0644},
        {"a file of mode 0444 (root may write to it, nobody else)", true, 0444},
        {"a PATH that does not exist", false, 0},
    };
    enum Start { NO_TERMINAL, NO_TERMINAL_NOR_ERROR, NO_RAW_MODE };
    const char* starts[] = {"no terminal", "no terminal, standard error closed",
                              "a terminal that refuses raw mode"};
    std::string old_text;
    for (int i = 0; i < 4096; ++i) old_text += "old text\n";
    auto run = [&](int refusal, const File& f, const std::string& path) {
        if (f.exists) {
            const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_EQ(write(file, old_text.data(), old_text.size()), ssize_t(old_text.size()));
            close(file);
            ASSERT_EQ(chmod(path.c_str(), f.mode), 0);
        }
        const std::string before = file_state(path);
        // Anyone but root is refused the file itself first, before any terminal is looked at.
        const bool refused_first = f.exists && access(path.c_str(), W_OK) != 0;
        const std::string refused_line = name + ": --pulses=" + path + ": Permission denied\n";
        if (refusal == NO_RAW_MODE) {
            PtyOptions options;
            options.before_exec = refuse_terminal_settings;
            start({"--pulses=" + path}, options);
            ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS)) << screen_dump(t);
            ASSERT_TRUE(WIFEXITED(t.wait_status)) << "wait status " << t.wait_status;
            EXPECT_EQ(WEXITSTATUS(t.wait_status), refused_first ? 2 : 1);
            EXPECT_NE(terminal_bytes.find(refused_first ? "Permission denied" : "raw mode"), std::string::npos)
                << terminal_bytes;
        } else {
            const Outcome o = run_without_terminal(binary, {"--pulses=" + path}, refusal != NO_TERMINAL);
            EXPECT_EQ(o.exit_code, refused_first ? 2 : 1);
            if (refusal == NO_TERMINAL) {
                EXPECT_EQ(o.standard_error, refused_first ? refused_line : name + ": needs a terminal to run on\n");
            }
        }
        EXPECT_EQ(file_state(path), before);
    };
    for (int refusal : {NO_TERMINAL, NO_TERMINAL_NOR_ERROR, NO_RAW_MODE}) {
        for (size_t i = 0; i < std::size(files); ++i) {
            SCOPED_TRACE(std::string(starts[refusal]) + "; " + files[i].what);
            run(refusal, files[i], dir.path + "/pulses" + std::to_string(refusal) + std::to_string(i));
            restart();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Binaries, Pulses, ::testing::Values(PULSEGEN_PATH, PULSEGEN_B_PATH),
                         binary_name);

// ---- Faults the stream meets rarely, brought about by a shim ----------------------

// Makes the file `path` exist (a trigger the shim looks for).
void touch(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
}

// The text up to its last line feed: what a reader holds in whole lines.
std::string whole_lines_of(const std::string& text) {
    const size_t end = text.rfind('\n');
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

struct StreamFaults : Pulses {
    std::string log_path() { return dir.path + "/faults.log"; }
    std::string fault_log() { return read_file(log_path()); }

    // `options` with the shim loaded into the program alone, `faults` in its environment.
    PtyOptions with_faults(std::vector<std::pair<std::string, std::string>> faults, PtyOptions options = {}) {
        faults.push_back({"LD_PRELOAD", STREAM_FAULTS_SHIM});
        faults.push_back({"FAULT_LOG", log_path()});
        const std::function<void()> before = options.before_exec;
        options.before_exec = [faults, before] {
            for (const auto& [name, value] : faults) setenv(name.c_str(), value.c_str(), 1);
            if (before) before();
        };
        return options;
    }

    // Pumps, reading `reader`, until its text ends inside a line: the shim tore one.
    void wait_for_torn_line(FifoReader& reader) {
        ASSERT_TRUE(wait_for(
            t,
            [&] {
                reader.take();
                return !reader.text.empty() && reader.text.back() != '\n';
            },
            DEADLINE_MS))
            << "no line was torn; the shim did: " << fault_log();
    }

    // The line at exit as "K of N pulses not written: K REASON"; {K, N}, or {-1, -1}.
    std::pair<int64_t, int64_t> not_written(const std::string& reason) {
        std::smatch m;
        const std::string line = exit_line();
        if (!std::regex_match(line, m,
                              std::regex(name + ": --pulses=.*: ([0-9]+) of ([0-9]+) pulses not written: "
                                                "([0-9]+) " + reason + "\r"))) {
            ADD_FAILURE() << "the line at exit: \"" << line << "\"";
            return {-1, -1};
        }
        EXPECT_EQ(m[1].str(), m[3].str());
        return {std::stoll(m[1].str()), std::stoll(m[2].str())};
    }
};

// A signal may interrupt any write of the stream; the write is made again,
// and nothing is lost. Each kind of stream has its own call.
TEST_P(StreamFaults, AnInterruptedWriteIsMadeAgainWhereverTheStreamWrites) {
    enum Kind { FIFO, FILE, SOCKET, SHARED_PIPE };
    struct Case {
        Kind kind;
        const char* what;
        const char* call;  // what the shim interrupted
    };
    const Case cases[] = {{FIFO, "a FIFO", "eintr-writev"},
                          {FILE, "a regular file", "eintr-writev"},
                          {SOCKET, "standard output, a socket", "eintr-sendmsg"},
                          {SHARED_PIPE, "standard output, a blocking pipe that cannot be opened again",
                           "eintr-write"}};
    auto run = [&](const Case& c) {
        FifoReader reader;
        PtyOptions options;
        std::string path = "-";
        std::vector<std::pair<std::string, std::string>> faults = {{"FAULT_EINTR", "1"}};
        int given_fd = -1;
        if (c.kind == FIFO) {
            path = fifo("interrupted");
            reader.start(path);
        } else if (c.kind == FILE) {
            path = dir.path + "/interrupted.txt";
            touch(path);
        } else {
            int ends[2];
            if (c.kind == SOCKET) {
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
            } else {
                ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
                faults.push_back({"FAULT_REFUSE_OPEN", "/proc/self/fd/1"});
            }
            reader.fd = ends[0];
            fcntl(reader.fd, F_SETFL, O_NONBLOCK);
            options.standard_fds[1] = given_fd = ends[1];
        }
        faults.push_back({"FAULT_STREAM", path});
        start({"--speed=1000.1", "--pulses=" + path}, with_faults(faults, options));
        if (given_fd >= 0) close(given_fd);
        wait_for_status("1000.1", &reader);
        run_for(700, &reader);
        quit(c.kind == FILE ? nullptr : &reader);

        const std::string text = c.kind == FILE ? read_file(path) : reader.text;
        const std::vector<Line> lines = parse_pulse_lines(text);
        expect_gapless(lines);
        EXPECT_GT(lines.size(), 500u);
        EXPECT_EQ(int16_t(lines.size()), shown_count());
        EXPECT_EQ(exit_line(), "");
        EXPECT_NE(fault_log().find(c.call), std::string::npos) << "the shim did: " << fault_log();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run(c);
        restart();
        unlink(log_path().c_str());
    }
}

// A FIFO's reader that closes with half a line taken: that line is lost and
// counted, and the next reader starts at the next whole line.
TEST_P(StreamFaults, AReaderThatLeavesInTheMiddleOfALineLosesThatLineAlone) {
    const std::string path = fifo("pulses");
    const std::string tear = dir.path + "/tear";
    FifoReader first;
    first.start(path);
    start({"--speed=18.0", "--pulses=" + path},
          with_faults({{"FAULT_STREAM", path}, {"FAULT_TEAR", tear}, {"FAULT_RELEASE", "gone"}}));
    wait_for_status("18.0", &first);
    run_for(400, &first);
    touch(tear);
    ASSERT_NO_FATAL_FAILURE(wait_for_torn_line(first));
    first.stop();
    // The program has met the closed end before the next reader comes.
    ASSERT_TRUE(wait_for(t, [&] { return fault_log().find("released") != std::string::npos; }, DEADLINE_MS))
        << fault_log();
    FifoReader second;
    second.start(path);
    run_for(1000, &second);
    quit(&second);

    const std::vector<Line> first_lines = parse_pulse_lines(whole_lines_of(first.text));
    const std::vector<Line> second_lines = parse_pulse_lines(second.text);
    expect_gapless(first_lines);
    ASSERT_FALSE(first_lines.empty());
    ASSERT_GT(second_lines.size(), 10u);
    EXPECT_EQ(second_lines[0].number, first_lines.back().number + 2) << "the next reader's first line";
    for (size_t i = 1; i < second_lines.size(); ++i)
        ASSERT_EQ(second_lines[i].number, second_lines[0].number + i) << "line " << i + 1;
    const auto [lost, numbered] = not_written("because the reader went away");
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(numbered, int64_t(first_lines.size() + 1 + second_lines.size()));
    EXPECT_EQ(int16_t(numbered), shown_count());
}

// A way out gives a half-written line its rest if room comes within its
// time, and waits no longer than that when none comes.
TEST_P(StreamFaults, AWayOutGivesAHalfWrittenLineItsRestWithinItsTimeAndNoLonger) {
    struct Case {
        const char* what;
        const char* release;  // when the stream takes bytes again; empty: never
        bool finished;        // the reader gets the line whole
    };
    const Case cases[] = {{"room comes 10 ms into the way out", "exit+10", true},
                          {"no room comes", "", false}};
    auto run = [&](const Case& c) {
        const std::string path = fifo(c.finished ? "finished" : "torn");
        const std::string tear = path + ".tear";
        FifoReader reader;
        reader.start(path);
        start({"--speed=18.0", "--pulses=" + path},
              with_faults({{"FAULT_STREAM", path}, {"FAULT_TEAR", tear}, {"FAULT_RELEASE", c.release}}));
        wait_for_status("18.0", &reader);
        run_for(300, &reader);
        touch(tear);
        ASSERT_NO_FATAL_FAILURE(wait_for_torn_line(reader));
        run_for(100, &reader);  // a few lines wait behind it
        const int64_t sent = monotonic_ns();
        kill(t.pid, SIGTERM);
        ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS)) << "the way out waits for room that never comes";
        const double ms = double(monotonic_ns() - sent) / 1e6;
        ASSERT_TRUE(WIFSIGNALED(t.wait_status)) << "wait status " << t.wait_status;
        EXPECT_LT(ms, 1000) << "the way out took " << ms << " ms";
        reader.take();
        if (c.finished) {
            EXPECT_EQ(reader.text.back(), '\n') << "the half-written line was left half written";
            EXPECT_NE(fault_log().find("released"), std::string::npos) << fault_log();
        }
        const std::vector<Line> lines = parse_pulse_lines(whole_lines_of(reader.text));
        expect_gapless(lines);
        const auto [left, numbered] = not_written("still buffered at exit");
        EXPECT_GE(left, 1);
        EXPECT_EQ(int64_t(lines.size()) + left, numbered) << "a line lost without a count";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run(c);
        restart();
        unlink(log_path().c_str());
    }
}

// A main loop held up by more than a tick finds no time to wait: once a
// tick it writes the lines all the same, and finds a FIFO's reader that
// comes back.
TEST_P(StreamFaults, ALoopWithNoTimeToWaitStillWritesOnceATickAndFindsAReturningReader) {
    const std::string path = fifo("pulses");
    const std::string slow = dir.path + "/slow";
    FifoReader first;
    first.start(path);
    start({"--speed=1000.1", "--pulses=" + path}, with_faults({{"FAULT_SLOW", slow}}));
    wait_for_status("1000.1", &first);
    run_for(300, &first);
    touch(slow);
    run_for(100, &first);
    const size_t lines_before = whole_lines(first.text);
    run_for(1000, &first);
    EXPECT_GT(whole_lines(first.text) - lines_before, 200u) << "no lines while the loop was behind";
    first.stop();
    // The close is met at the next write; then the program waits for a reader.
    ASSERT_TRUE(wait_for(t, [&] { return !holds(t.pid, path); }, DEADLINE_MS));
    FifoReader second;
    second.start(path);
    const int64_t opened = monotonic_ns();
    const bool came = wait_for(
        t,
        [&] {
            second.take();
            return !second.text.empty();
        },
        2000);
    const double ms = double(monotonic_ns() - opened) / 1e6;
    ASSERT_TRUE(came) << "no line within 2 s of the reader's open";
    EXPECT_LT(ms, 500) << "the first line came " << ms << " ms after the reader's open";
    unlink(slow.c_str());
    run_for(300, &second);
    quit(&second);
    expect_gapless(parse_pulse_lines(whole_lines_of(first.text)));
    const std::vector<Line> lines = parse_pulse_lines(second.text);
    ASSERT_FALSE(lines.empty());
    for (size_t i = 1; i < lines.size(); ++i) ASSERT_EQ(lines[i].number, lines[0].number + i) << "line " << i + 1;
}

// A main loop held up by more than a tick finds no time to wait, and so
// never hears from the wait that keys came: it still reads them once a tick.
TEST_P(StreamFaults, ALoopWithNoTimeToWaitStillReadsTheKeysOnceATick) {
    const std::string path = fifo("pulses");
    const std::string slow = dir.path + "/slow";
    FifoReader reader;
    reader.start(path);
    start({"--speed=1000.1", "--pulses=" + path}, with_faults({{"FAULT_SLOW", slow}}));
    wait_for_status("1000.1", &reader);
    touch(slow);
    run_for(300, &reader);
    send_bytes(t, "-");
    // Behind its ticks the program shows the screen once a tick, the cursor
    // where the last write left it: the speed's row is what tells.
    EXPECT_TRUE(wait_for(
        t,
        [&] {
            reader.take();
            return row_text(t, 2) == "Скорость работы: 1000.0 тактов в секунду";
        },
        DEADLINE_MS))
        << "the key was not taken while the loop was behind:\n" << screen_dump(t);
    unlink(slow.c_str());
    quit(&reader);
}

// A way out on a terminal that took nothing for the time allowed drops what
// waited for it and sends the window afresh: a terminal that takes output
// again just then is left with the status whole and as it is.
TEST_P(StreamFaults, AWayOutOnATerminalThatTakesOutputAgainJustThenLeavesTheStatusAsItIs) {
    const std::string path = fifo("pulses");
    const std::string hold = dir.path + "/hold";
    FifoReader reader;
    reader.start(path);
    start({"--pulses=" + path}, with_faults({{"FAULT_TTY_HOLD", hold}}));
    wait_for_status(" 1.0", &reader);
    touch(hold);
    run_for(2500, &reader);  // two pulses or so that the terminal does not get
    quit(&reader);
    EXPECT_NE(fault_log().find("tty-released"), std::string::npos) << fault_log();
    EXPECT_EQ(shown_count(), int(whole_lines(reader.text))) << screen_dump(t);
    EXPECT_EQ(row_text(t, 2), speed_row(" 1.0")) << screen_dump(t);
}

// A FIFO put in the place of the one checked is never opened, even for a
// moment (a `cat` waiting in its open would take the open for a writer and
// end at once), and nothing is written to it; nor when the swap comes in
// between the program's look at PATH and its open.
TEST_P(StreamFaults, AFifoRenamedOverByAnotherFifoIsNeitherOpenedNorWrittenTo) {
    auto run = [&](bool between_look_and_open) {
        const std::string path = fifo(between_look_and_open ? "swapped" : "renamed");
        const std::string other = fifo(between_look_and_open ? "swapped.other" : "renamed.other");
        std::atomic<int> waiting_open{-1};
        std::thread cat;
        FifoReader impostor_reader;
        if (between_look_and_open) {
            impostor_reader.start(other);
            start({"--speed=18.0", "--pulses=" + path},
                  with_faults({{"FAULT_STREAM", path}, {"FAULT_SWAP_IN", other}}));
            wait_for_status("18.0");
        } else {
            start({"--speed=18.0", "--pulses=" + path});
            wait_for_status("18.0");
            cat = std::thread([&] { waiting_open = open(other.c_str(), O_RDONLY | O_CLOEXEC); });
            run_for(100);
            ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
        }
        run_for(1000, &impostor_reader);  // a line a tick, and every tick a look at PATH
        const bool opened = waiting_open >= 0;
        if (cat.joinable()) {
            const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // lets the open return
            cat.join();
            if (writer >= 0) close(writer);
            if (waiting_open >= 0) close(waiting_open);
        }
        quit();
        impostor_reader.take();
        EXPECT_FALSE(opened) << "the program opened the FIFO put in the place of its own";
        EXPECT_EQ(impostor_reader.text, "") << "lines went to the FIFO put in the place of the one checked";
        if (between_look_and_open) {
            EXPECT_NE(fault_log().find("swapped"), std::string::npos) << fault_log();
        }
        EXPECT_TRUE(std::regex_search(exit_line(),
                                      std::regex("pulses not written: .*because the FIFO was replaced by another file")))
            << "\"" << exit_line() << "\"";
    };
    for (bool between : {false, true}) {
        SCOPED_TRACE(between ? "between the look at PATH and the open" : "before a reader came");
        run(between);
        restart();
    }
}

// A PATH that was free at the check but taken by the time the program
// runs (a file, or a link to someone's file) is left as it is.
TEST_P(StreamFaults, ANewFileIsMadeOnlyWhereNoneIsYet) {
    auto run = [&](bool as_link) {
        const std::string path = dir.path + (as_link ? "/linked.txt" : "/taken.txt");
        const std::string victim = dir.path + "/victim.txt";
        {
            const int fd = open(victim.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_EQ(write(fd, "victim\n", 7), 7);
            close(fd);
        }
        std::vector<std::pair<std::string, std::string>> faults = {{"FAULT_CREATE", path}};
        if (as_link) faults.push_back({"FAULT_CREATE_LINK", victim});
        start({"--speed=18.0", "--pulses=" + path}, with_faults(faults));
        wait_for_status("18.0");
        run_for(300);
        quit();
        EXPECT_NE(fault_log().find(as_link ? "linked" : "created"), std::string::npos) << fault_log();
        EXPECT_EQ(read_file(victim), "victim\n");
        if (!as_link) {
            EXPECT_EQ(read_file(path), "someone else's\n");
        }
        const auto [lost, numbered] = not_written("because of a write error \\(File exists\\)");
        EXPECT_EQ(lost, numbered);
        EXPECT_EQ(int16_t(numbered), shown_count());
    };
    for (bool as_link : {false, true}) {
        SCOPED_TRACE(as_link ? "a link" : "a file");
        run(as_link);
        restart();
        unlink(log_path().c_str());
    }
}

// Standard output a blocking pipe shared with the shell, that the program
// cannot open a description of its own of: it writes only when poll finds
// room, and then no more than a pipe takes whole (PIPE_BUF), so no write
// waits for the reader. The reader pauses, takes one page, and pauses again.
TEST_P(StreamFaults, ABlockingStandardOutputIsWrittenAPipesPageAtATimeAndOnlyWithRoom) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    FifoReader reader;
    reader.fd = ends[0];
    fcntl(reader.fd, F_SETFL, O_NONBLOCK);
    reader.shrink_pipe();
    PtyOptions options;
    options.standard_fds[1] = ends[1];
    start({"--speed=1000.1", "--pulses=-"},
          with_faults({{"FAULT_STREAM", "-"}, {"FAULT_REFUSE_OPEN", "/proc/self/fd/1"}}, options));
    close(ends[1]);
    wait_for_status("1000.1", &reader);
    run_for(300, &reader);
    for (int pause = 0; pause < 2; ++pause) {
        SCOPED_TRACE("pause " + std::to_string(pause + 1));
        const int count_before = shown_count();
        run_for(1000);  // some 12 kB of lines wait
        EXPECT_GT(int16_t(shown_count() - count_before), 500) << "the count stood still";
        reader.take_some(4096);  // one page: room for one write
    }
    run_for(500, &reader);
    quit(&reader);
    EXPECT_NE(fault_log().find("refused-open"), std::string::npos) << fault_log();
    const std::vector<Line> lines = parse_pulse_lines(reader.text);
    expect_gapless(lines);
    EXPECT_EQ(int16_t(lines.size()), shown_count());
    EXPECT_EQ(exit_line(), "");
}

// A terminal given to another job while the program draws on it (TOSTOP
// set) answers every write with SIGTTOU: the write is not made again and
// again, and the stream goes on meanwhile; once the terminal takes output
// again the window shows the count.
TEST_P(StreamFaults, AWriteToATerminalWhoseOwnerIsInQuestionIsNotMadeAgain) {
    const std::string path = fifo("pulses");
    const std::string taken = dir.path + "/taken";
    FifoReader reader;
    reader.start(path);
    start({"--speed=18.0", "--pulses=" + path}, with_faults({{"FAULT_TTOU", taken}}));
    wait_for_status("18.0", &reader);
    run_for(200, &reader);
    touch(taken);
    const size_t lines_before = whole_lines(reader.text);
    run_for(1000, &reader);
    const size_t lines_meanwhile = whole_lines(reader.text) - lines_before;
    unlink(taken.c_str());
    EXPECT_NE(fault_log().find("ttou"), std::string::npos) << fault_log();
    EXPECT_GT(lines_meanwhile, 10u) << "the stream stood still while the terminal was another's";
    ASSERT_TRUE(wait_for(
        t,
        [&] {
            reader.take();
            return status_shown("18.0") && int16_t(shown_count() - int16_t(whole_lines(reader.text))) >= 0;
        },
        DEADLINE_MS))
        << screen_dump(t);
    quit(&reader);
    expect_gapless(parse_pulse_lines(reader.text));
}

// ---- The wait, seen through the stream -----------------------------------------------

// At 1.0 the program sleeps some 0.99 s between pulses; each pulse's line
// is written within 0.5 ms of its tick's start (a sleep of poll's own ends
// up to 0.1 % of its length late). The shim notes when each write is made,
// on the program's own clock.
TEST_P(StreamFaults, ALongSleepEndsOnTime) {
    const std::string path = fifo("pulses");
    const std::string times = dir.path + "/times";
    FifoReader reader;
    reader.start(path);
    start({"--pulses=" + path}, with_faults({{"FAULT_STREAM", path}, {"FAULT_WRITE_TIMES", times}}));
    wait_for_status(" 1.0", &reader);
    ASSERT_TRUE(wait_for(
        t,
        [&] {
            reader.take();
            return whole_lines(reader.text) >= 6;
        },
        8000));
    quit(&reader);
    const std::vector<Line> lines = parse_pulse_lines(reader.text);
    std::vector<int64_t> written_ns;
    std::istringstream log(read_file(times));
    for (int64_t ns; log >> ns;) written_ns.push_back(ns);
    ASSERT_GE(written_ns.size(), 6u);
    std::vector<double> late_ms;
    for (size_t i = 0; i < 6; ++i) {
        const int64_t tick_ns = int64_t((Wide(lines[i].tick) * 65536 * 1000000000 + 1193181) / 1193182);
        late_ms.push_back(double(written_ns[i] - tick_ns) / 1e6);
    }
    std::string figures;
    for (double ms : late_ms) figures += std::to_string(ms) + " ";
    std::printf("%s: each line written after its tick's start by (ms): %s\n", name.c_str(), figures.c_str());
    for (double ms : late_ms) EXPECT_GE(ms, 0) << figures;
    for (double ms : late_ms) EXPECT_LT(ms, 54.9) << "a tick late: " << figures;
    std::sort(late_ms.begin(), late_ms.end());
    EXPECT_LT(late_ms[3], 0.5) << "ms: " << figures;
}

// At 1.0 a reader that opens the FIFO just after a pulse (its open waiting
// for a writer, as `cat` does) is found within a tick or two, not at the
// next pulse, a second later.
TEST_P(Pulses, AFifoWaitingForItsReaderIsLookedAtOnceATick) {
    const std::string path = fifo("pulses");
    start({"--pulses=" + path});
    wait_for_status(" 1.0");
    std::vector<double> ms;
    for (int round = 0; round < 3; ++round) {
        // The last reader's close is met at the next pulse's write: only
        // then does the program wait for a reader again.
        ASSERT_TRUE(wait_for(t, [&] { return !holds(t.pid, path); }, DEADLINE_MS));
        const int count = shown_count();
        ASSERT_TRUE(wait_for(t, [&] { return shown_count() != count; }, DEADLINE_MS));
        std::atomic<int> reader_fd{-1};
        const int64_t asked = monotonic_ns();
        std::thread opening([&] { reader_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC); });
        const bool opened = wait_for(t, [&] { return reader_fd >= 0; }, 2000);
        ms.push_back(double(monotonic_ns() - asked) / 1e6);
        if (!opened) {
            const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            opening.join();
            if (writer >= 0) close(writer);
        } else {
            opening.join();
        }
        ASSERT_TRUE(opened);
        close(reader_fd);  // gone again: the program waits for the next
    }
    std::sort(ms.begin(), ms.end());
    EXPECT_LT(ms[1], 300) << "the reader's open waited " << ms[1] << " ms (median)";
    quit();
}

INSTANTIATE_TEST_SUITE_P(Binaries, StreamFaults, ::testing::Values(PULSEGEN_PATH, PULSEGEN_B_PATH),
                         binary_name);

}  // namespace

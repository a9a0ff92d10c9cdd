// --click on both binaries against a sound device the test controls: the
// tests' own libasound.so.2 (sound_device.cpp), first on LD_LIBRARY_PATH,
// which the program loads by that name. The device records the frame on its
// own clock and the monotonic instant at which each sound is heard, so that
// every click can be held to its place: the start of its tick plus L, the
// same for every click, to within one frame, whatever the device does to
// the program (a clock that runs fast or slow, a delay that steps, a late
// start, a pause, a stop of the program, an underrun, no room, POLLERR, a
// failure, a device that takes whatever it is given).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pty_terminal.hpp"
#include "support.hpp"

namespace {

constexpr int DEADLINE_MS = 5000;
constexpr double TICK_NS = 65536.0e9 / 1193182.0;
constexpr double FRAME_NS = 1e9 / 48000.0;
// A click to the frame against the others: a frame for the click, and half
// of one for the frame the others are taken to be at (their median, or the
// first click, each itself rounded to a frame).
constexpr int64_t WITHIN_A_FRAME_NS = int64_t(FRAME_NS * 1.5);

std::string read_whole(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

const char* const DEVICE_SETTINGS[] = {
    "SOUND_DEVICE_PPM",      "SOUND_DEVICE_LATE_START", "SOUND_DEVICE_DELAY",
    "SOUND_DEVICE_DELAY_STEP", "SOUND_DEVICE_PAUSE",    "SOUND_DEVICE_NO_ROOM",
    "SOUND_DEVICE_UNDERRUN", "SOUND_DEVICE_POLLERR",    "SOUND_DEVICE_DRY", "SOUND_DEVICE_FAIL",
    "SOUND_DEVICE_INSTANT",  "SOUND_DEVICE_CHATTER",    "SOUND_DEVICE_MISSING",
    "SOUND_DEVICE_CRASH",    "SOUND_DEVICE_EXIT"};

// A sound as the device heard it.
struct Heard {
    int64_t frame;   // on the device's clock
    int64_t ns;      // monotonic
    int64_t length;  // samples
};

struct Record {
    int64_t opened_ns = 0;
    std::vector<Heard> sounds;
    std::vector<std::pair<std::string, int64_t>> events;  // underrun, prepare, fail, close
    bool has(const std::string& what) const {
        for (const auto& e : events)
            if (e.first == what) return true;
        return false;
    }
};

Record read_record(const std::string& path) {
    Record r;
    std::istringstream lines(read_whole(path));
    std::string word;
    while (lines >> word) {
        if (word == "sound") {
            Heard h{};
            lines >> h.frame >> h.ns >> h.length;
            r.sounds.push_back(h);
        } else {
            int64_t ns = 0;
            lines >> ns;
            if (word == "open") r.opened_ns = ns;
            r.events.push_back({word, ns});
        }
    }
    return r;
}

struct SoundDevice : ::testing::TestWithParam<const char*> {
    std::string binary = GetParam();
    std::string name = binary.substr(binary.find_last_of('/') + 1);
    TempDir scratch;
    std::string dir, record_path, stream_path;
    PtyTerminal t;
    std::string terminal_bytes;
    size_t bytes_before_quit = 0;

    void SetUp() override {
        ASSERT_FALSE(scratch.path.empty());
        dir = scratch.path;
        record_path = dir + "/record";
        stream_path = dir + "/pulses";
        for (const char* setting : DEVICE_SETTINGS) unsetenv(setting);
        setenv("LD_LIBRARY_PATH", SOUND_DEVICE_DIR, 1);
        setenv("SOUND_DEVICE_RECORD", record_path.c_str(), 1);
    }

    void TearDown() override {
        pty_stop(t);
        unsetenv("LD_LIBRARY_PATH");
        unsetenv("SOUND_DEVICE_RECORD");
        for (const char* setting : DEVICE_SETTINGS) unsetenv(setting);
    }

    void start(std::vector<std::string> arguments) {
        arguments.push_back("--pulses=" + stream_path);
        ASSERT_TRUE(pty_start(t, binary, arguments));
        t.on_output = [this](const char* bytes, size_t length) {
            terminal_bytes.append(bytes, length);
        };
    }

    int shown_count() {
        std::smatch m;
        const std::string row = row_text(t, 1);
        if (!std::regex_match(row, m, std::regex("Такт: (-?[0-9]+)\\."))) return -1;
        return std::stoi(m[1].str());
    }

    void run_for(int ms) {
        wait_for(t, [] { return false; }, ms);
    }

    void run_to_count(int count) {
        ASSERT_TRUE(wait_for(t, [&] { return shown_count() >= count; }, count * 1200 + DEADLINE_MS))
            << screen_dump(t);
        run_for(300);  // its click is heard
    }

    void wait_for_speed(const std::string& field) {
        ASSERT_TRUE(wait_for(
            t, [&] { return row_text(t, 2) == "Скорость работы: " + field + " тактов в секунду"; },
            DEADLINE_MS))
            << screen_dump(t);
    }

    void quit() {
        bytes_before_quit = terminal_bytes.size();
        send_key(t, VTERM_KEY_ESCAPE);
        ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS)) << screen_dump(t);
        ASSERT_TRUE(WIFEXITED(t.wait_status)) << "wait status " << t.wait_status;
        EXPECT_EQ(WEXITSTATUS(t.wait_status), 0);
    }

    std::string exit_line() {
        const std::string start = name + ": --click=default: ";
        const size_t at = terminal_bytes.find(start, bytes_before_quit);
        if (at == std::string::npos) return "";
        return terminal_bytes.substr(at, terminal_bytes.find('\r', at) - at);
    }

    // The tick of every pulse, from the stream: "N SECONDS", SECONDS its tick's start.
    void run_placement_cases(bool at_highest_speed);

    std::vector<int64_t> pulse_ticks() {
        std::istringstream lines(read_whole(stream_path));
        std::vector<int64_t> ticks;
        int number;
        double seconds;
        while (lines >> number >> seconds) ticks.push_back(std::llround(seconds * 1e9 / TICK_NS));
        return ticks;
    }
};

// Each click by itself (a burst's clicks one after another), with the tick of its pulse.
struct Click {
    int64_t ns;  // heard
    int64_t tick;
    int64_t nth;  // of its tick's pulses, from 0: one click after the one before
    int64_t offset() const {
        return ns - int64_t(std::llround(double(tick) * TICK_NS + double(nth * 24) * FRAME_NS));
    }
};

// Each sound's clicks, each with the pulse it belongs to: its tick by when it
// was heard against the first sound (the first pulse's), a burst's clicks
// that tick's pulses in order. A click with no pulse of its own is trouble.
std::vector<Click> clicks_of(const Record& record, const std::vector<int64_t>& ticks,
                             std::string& trouble) {
    std::vector<Click> clicks;
    if (record.sounds.empty() || ticks.empty()) return clicks;
    const double first = double(record.sounds[0].ns) - double(ticks[0]) * TICK_NS;
    std::map<int64_t, int64_t> pulses_of_tick;
    for (int64_t tick : ticks) ++pulses_of_tick[tick];
    // A sound of late clicks may run on into the next tick's.
    int64_t tick = 0, nth = 0;
    for (const Heard& h : record.sounds) {
        if (h.length % 24 != 0) trouble += " a sound of " + std::to_string(h.length);
        tick = std::llround((double(h.ns) - first) / TICK_NS);
        nth = 0;
        for (int64_t i = 0; i < h.length / 24; ++i, ++nth) {
            if (nth >= pulses_of_tick[tick]) {
                const auto next = pulses_of_tick.upper_bound(tick);
                if (next == pulses_of_tick.end()) {
                    trouble += " more clicks than pulses";
                    return clicks;
                }
                tick = next->first;
                nth = 0;
            }
            clicks.push_back({h.ns + int64_t(std::llround(double(i * 24) * FRAME_NS)), tick, nth});
        }
    }
    return clicks;
}

// The offset from its tick's start of every click heard: start plus L, the same for all.
int64_t median_offset(const std::vector<Click>& clicks) {
    std::vector<int64_t> offsets;
    for (const Click& c : clicks) offsets.push_back(c.offset());
    std::sort(offsets.begin(), offsets.end());
    return offsets.empty() ? 0 : offsets[offsets.size() / 2];
}

// The clicks off their places (all of them while few), as TICK:NTH:MICROSECONDS.
std::string describe(const std::vector<Click>& clicks, int64_t median) {
    std::ostringstream text;
    int shown = 0;
    for (size_t i = 0; i < clicks.size() && shown < 40; ++i) {
        const int64_t off = clicks[i].offset() - median;
        if (clicks.size() > 40 && std::llabs(off) <= int64_t(FRAME_NS)) continue;
        text << " " << clicks[i].tick << ":" << clicks[i].nth << ":" << off / 1000 << "us";
        ++shown;
    }
    return text.str();
}

// ---- Each click at its place, whatever the device does ---------------------------------

struct PlacementCase {
    const char* what;
    std::vector<std::pair<const char*, const char*>> settings;
    const char* speed;    // "" for 1.0
    int run_ms;
    // A stretch (from the device's opening) in which clicks may be off their
    // places: the program cannot know before the device tells it.
    int64_t excused_from_ms, excused_for_ms;
    bool restarts;  // the line at exit says the device started again
};

const PlacementCase PLACEMENT_CASES[] = {
    {"a clock 500 ppm fast", {{"SOUND_DEVICE_PPM", "500"}}, "", 9000, 0, 0, false},
    {"a clock 500 ppm slow", {{"SOUND_DEVICE_PPM", "-500"}}, "1000.1", 4000, 0, 0, false},
    {"a delay that steps by 6 ms",
     {{"SOUND_DEVICE_PPM", "300"}, {"SOUND_DEVICE_DELAY", "2"}, {"SOUND_DEVICE_DELAY_STEP", "3000:8"}},
     "1000.1", 5000, 3000, 600, false},
    {"a delay of 100 ms (L covers it)", {{"SOUND_DEVICE_DELAY", "60"}}, "1000.1", 3000, 0, 0, false},
    {"a device that plays only after 1.5 s", {{"SOUND_DEVICE_LATE_START", "1500"}}, "", 5000, 0, 0,
     false},
    {"a device that plays only after 1.5 s, fast",
     {{"SOUND_DEVICE_LATE_START", "1500"}, {"SOUND_DEVICE_PPM", "200"}}, "1000.1", 3000, 0, 0,
     false},
    {"no room for 15 ms", {{"SOUND_DEVICE_NO_ROOM", "2500:15"}}, "1000.1", 4000, 0, 0, false},
    {"a device that pauses for a second", {{"SOUND_DEVICE_PAUSE", "2500:1000"}}, "1000.1", 6000,
     2400, 1800, false},
    {"an underrun", {{"SOUND_DEVICE_UNDERRUN", "2500"}}, "1000.1", 4500, 2400, 300, true},
    {"an underrun said by POLLERR alone", {{"SOUND_DEVICE_POLLERR", "2500"}}, "1000.1", 4500, 2400,
     300, true},
    {"a device that runs dry without saying so", {{"SOUND_DEVICE_DRY", "2500"}}, "1000.1", 4500,
     2400, 300, true},
};

// The table's cases at one speed (one test each, for the time they take).
void SoundDevice::run_placement_cases(bool at_highest_speed) {
    for (const PlacementCase& c : PLACEMENT_CASES) {
        if ((*c.speed != '\0') != at_highest_speed) continue;
        SCOPED_TRACE(c.what);
        for (const auto& s : c.settings) setenv(s.first, s.second, 1);
        terminal_bytes.clear();
        pty_stop(t);
        t = PtyTerminal{};
        std::vector<std::string> arguments{"--click"};
        if (*c.speed != '\0') arguments.push_back(std::string("--speed=") + c.speed);
        start(arguments);
        wait_for_speed(*c.speed != '\0' ? c.speed : " 1.0");
        run_for(c.run_ms);
        quit();
        for (const auto& s : c.settings) unsetenv(s.first);
        const std::string line = exit_line();

        const Record record = read_record(record_path);
        const std::vector<int64_t> ticks = pulse_ticks();
        std::string trouble;
        const std::vector<Click> clicks = clicks_of(record, ticks, trouble);
        EXPECT_EQ(trouble, "");
        ASSERT_GT(clicks.size(), 3u) << line;
        const int64_t median = median_offset(clicks);
        int off = 0, excused = 0;
        for (const Click& click : clicks) {
            const int64_t from_opening_ms = (click.ns - record.opened_ns) / 1000000;
            const bool excuse = from_opening_ms >= c.excused_from_ms &&
                                from_opening_ms < c.excused_from_ms + c.excused_for_ms;
            if (std::llabs(click.offset() - median) <= WITHIN_A_FRAME_NS) continue;
            if (excuse) {
                ++excused;
            } else {
                ++off;
            }
        }
        EXPECT_EQ(off, 0) << describe(clicks, median);
        // Every pulse whose place came before the end is accounted for: heard
        // (and at its place unless the line says it was late), or not heard.
        std::smatch m;
        size_t not_heard = 0;
        if (std::regex_search(line, m, std::regex("([0-9]+) of ([0-9]+) pulses? (was|were) not heard")))
            not_heard = std::stoul(m[1].str());
        const bool any_late = line.find("heard late") != std::string::npos ||
                              line.find("heard early") != std::string::npos;
        if (!any_late) {
            EXPECT_EQ(excused, 0) << line << describe(clicks, median);
        }
        // The last pulses may have their places after the end.
        EXPECT_LE(clicks.size() + not_heard, ticks.size()) << line;
        EXPECT_GE(clicks.size() + not_heard + 200, ticks.size()) << line;
        if (c.excused_for_ms == 0) {
            EXPECT_EQ(line, "");
        } else if (c.restarts) {
            EXPECT_NE(line.find("the device started again 1 time"), std::string::npos) << line;
            // The buffer lost holds tens of clicks at this speed (some 50 a
            // run): they are never heard, and the line counts them.
            EXPECT_GE(not_heard, 10u) << line;
        }
        // At 1.0 every pulse heard, the first too: 18 ticks apart.
        if (*c.speed == '\0') {
            EXPECT_EQ(clicks.size(), ticks.size());
            EXPECT_EQ(clicks.front().tick, 18);
        }
    }
}

TEST_P(SoundDevice, AtOneEveryClickIsHeardAtItsTickStartPlusLToTheFrame) {
    run_placement_cases(false);
}

TEST_P(SoundDevice, AtTheHighestSpeedEveryClickIsHeardAtItsPlaceToTheFrameOrTheLineAtExitSaysSo) {
    run_placement_cases(true);
}

// Keys typed while the program waits for the device before tick 0 are read
// afterwards, in order, as if typed then: the same speed as the same keys
// typed once the program runs, and nothing drawn during the wait.
TEST_P(SoundDevice, KeysTypedWhileTheDeviceWakesAreKeptInOrder) {
    setenv("SOUND_DEVICE_LATE_START", "1500", 1);
    ASSERT_TRUE(pty_start(t, binary, {"--click"}));
    t.on_output = [this](const char* bytes, size_t length) { terminal_bytes.append(bytes, length); };
    send_bytes(t, "+++-+");
    run_for(800);  // still waiting for the device
    EXPECT_EQ(row_text(t, 2), "") << screen_dump(t);
    ASSERT_TRUE(wait_for(t, [&] { return row_text(t, 2).rfind("Скорость работы: ", 0) == 0; },
                         DEADLINE_MS));
    run_for(300);
    const std::string typed_early = row_text(t, 2);
    quit();
    pty_stop(t);

    unsetenv("SOUND_DEVICE_LATE_START");
    t = PtyTerminal{};
    start({"--click"});
    wait_for_speed(" 1.0");
    send_bytes(t, "+++-+");
    run_for(500);
    EXPECT_EQ(typed_early, row_text(t, 2));
    EXPECT_NE(typed_early, "Скорость работы:  1.0 тактов в секунду");
    quit();
}

// ---- The program stopped, and the device that fails -------------------------------------

TEST_P(SoundDevice, AfterAFiveSecondStopTheNextPulseWhosePlaceIsAheadIsHeardAtIt) {
    start({"--click"});
    wait_for_speed(" 1.0");
    run_to_count(3);
    ASSERT_EQ(kill(t.pid, SIGSTOP), 0);
    usleep(5000000);
    const int64_t continued_ns = monotonic_ns();
    ASSERT_EQ(kill(t.pid, SIGCONT), 0);
    const int count = shown_count();
    run_to_count(count + 8);
    quit();
    const Record record = read_record(record_path);
    const std::vector<int64_t> ticks = pulse_ticks();
    std::string trouble;
    const std::vector<Click> clicks = clicks_of(record, ticks, trouble);
    ASSERT_GE(clicks.size(), 9u);
    // The three before the stop give the place; every click after it is there too.
    // The pulse of the tick the program came back in may find its place
    // among the frames the device was given at its new start: heard late,
    // as the line says, by a buffer's worth at most.
    const int64_t before = clicks[0].offset();
    int after = 0;
    const std::string line = exit_line();
    for (const Click& c : clicks) {
        if (c.ns < continued_ns) continue;
        ++after;
        if (after == 1 && line.find("1 of " + std::to_string(ticks.size()) +
                                    " pulse was heard late") != std::string::npos) {
            EXPECT_LE(c.offset() - before, 45000000) << describe(clicks, before);
            continue;
        }
        EXPECT_LE(std::llabs(c.offset() - before), WITHIN_A_FRAME_NS)
            << describe(clicks, before);
    }
    EXPECT_GE(after, 7) << describe(clicks, before);
    EXPECT_EQ(clicks.size(), ticks.size()) << line;
    EXPECT_NE(line.find("the device started again 1 time"), std::string::npos) << line;
}

int thread_count(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(path.c_str());
    if (tasks == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
    return count;
}

TEST_P(SoundDevice, AFailingDeviceIsClosedAndEndsTheClicksNotTheProgram) {
    setenv("SOUND_DEVICE_FAIL", "3000", 1);  // between two clicks
    start({"--click"});
    wait_for_speed(" 1.0");
    EXPECT_EQ(thread_count(t.pid), 2);  // the program's and the device's
    run_to_count(6);
    EXPECT_FALSE(t.exited);
    EXPECT_EQ(thread_count(t.pid), 1);  // the device's thread ended with it
    for (int row = 3; row <= 25; ++row) EXPECT_EQ(row_text(t, row), "") << screen_dump(t);
    quit();
    const Record record = read_record(record_path);
    EXPECT_TRUE(record.has("fail"));
    EXPECT_TRUE(record.has("close"));
    const std::string line = exit_line();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        line, m,
        std::regex("^" + name +
                   ": --click=default: the clicks stopped after pulse ([0-9]+) of ([0-9]+): "
                   "No such device \\(device gone\\)")))
        << line;
    EXPECT_EQ(std::stoul(m[1].str()), record.sounds.size()) << line;
    EXPECT_EQ(std::stoul(m[2].str()), pulse_ticks().size()) << line;
}

// A fault inside the sound library is the program's own (it runs in the
// program's thread), and a library may call exit(): either way the user gets
// the terminal's settings back.
TEST_P(SoundDevice, AFaultOrAnExitInsideTheSoundLibraryGivesTheTerminalBack) {
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    struct Case {
        const char* setting;
        bool by_signal;  // ended by SIGSEGV, else by exit status 3
    };
    for (const Case c : {Case{"SOUND_DEVICE_CRASH", true}, Case{"SOUND_DEVICE_EXIT", false}}) {
        SCOPED_TRACE(c.setting);
        setenv(c.setting, "1500", 1);
        start({"--click"});
        wait_for_speed(" 1.0");
        EXPECT_TRUE(wait_for_exit(t, DEADLINE_MS)) << screen_dump(t);
        if (c.by_signal) {
            EXPECT_TRUE(WIFSIGNALED(t.wait_status) && WTERMSIG(t.wait_status) == SIGSEGV)
                << "wait status " << t.wait_status;
        } else {
            EXPECT_TRUE(WIFEXITED(t.wait_status) && WEXITSTATUS(t.wait_status) == 3)
                << "wait status " << t.wait_status;
        }
        EXPECT_EQ(settings_changed_since_start(t), "");
        pty_stop(t);
        t = PtyTerminal{};
        unsetenv(c.setting);
    }
}

// ---- What the library prints, the refusals -----------------------------------------------

// What the library prints (here with an escape sequence in it) is held
// while the program runs and comes after the restore, each line as one of
// the program's own, shown printable.
TEST_P(SoundDevice, WhatTheSoundLibraryPrintsComesAfterTheRestoreAsLinesOfTheProgram) {
    setenv("SOUND_DEVICE_CHATTER", "the device \x1b[2Jspeaks", 1);
    start({"--click"});
    wait_for_speed(" 1.0");
    run_for(1000);  // its thread has spoken
    EXPECT_EQ(terminal_bytes.find("speaks"), std::string::npos);
    quit();
    const std::string after = terminal_bytes.substr(bytes_before_quit);
    EXPECT_NE(after.find(name + ": --click=default: the sound library said: the device ?[2Jspeaks "
                                "(at the opening)\r\n"),
              std::string::npos)
        << after;
    EXPECT_NE(after.find(name + ": --click=default: the sound library said: the device ?[2Jspeaks "
                                "(from the thread)\r\n"),
              std::string::npos)
        << after;
    EXPECT_EQ(after.find("\x1b[2J"), std::string::npos) << "the library's escape reached the terminal";
    // After the terminal's restore: the last of the modes put back comes before it.
    EXPECT_LT(after.rfind("\x1b[?1036"), after.find("the device ?[2Jspeaks")) << after;
}

// The pipe that holds what the library prints is given back before the
// other lines at exit: --control's comes as the program's own, not as one of
// the library's.
TEST_P(SoundDevice, TheOtherLinesAtExitComeAsThemselvesNotAsTheLibrarys) {
    const std::string keys = dir + "/keys";
    ASSERT_EQ(mkfifo(keys.c_str(), 0600), 0);
    start({"--click", "--control=" + keys});
    wait_for_speed(" 1.0");
    ASSERT_EQ(unlink(keys.c_str()), 0);  // control is lost
    run_for(500);
    quit();
    const std::string after = terminal_bytes.substr(bytes_before_quit);
    EXPECT_NE(after.find(name + ": --control=" + keys + ": control was lost at "), std::string::npos)
        << after;
    EXPECT_EQ(after.find("the sound library said"), std::string::npos) << after;
}

struct Refused {
    int exit_code = -1;
    std::string errors;
};

// Runs `binary` with no terminal at all (a new session, fds 0 to 2 onto files).
Refused run_without_terminal(const std::string& binary, const std::vector<std::string>& words,
                             const std::string& dir) {
    Refused r;
    const std::string errors = dir + "/errors";
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int null = open("/dev/null", O_RDWR);
        const int e = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(null, 0);
        dup2(null, 1);
        dup2(e, 2);
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    r.errors = read_whole(errors);
    return r;
}

TEST_P(SoundDevice, ARefusalSaysWhatWasTriedAndWhatToDoAndOpensNothing) {
    // No such device.
    setenv("SOUND_DEVICE_MISSING", "nosuch", 1);
    Refused r = run_without_terminal(binary, {"--click=nosuch"}, dir);
    // Without a terminal that is said first, and the device is not opened.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.errors, name + ": needs a terminal to run on\n");
    EXPECT_FALSE(std::ifstream(record_path).good()) << "the device was opened";

    // A device on a file, and no terminal: the file stays as it was.
    unsetenv("LD_LIBRARY_PATH");
    const std::string kept = dir + "/kept.raw";
    std::ofstream(kept) << "what was there";
    r = run_without_terminal(binary, {"--click=file:" + kept}, dir);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_whole(kept), "what was there");

    // No sound library: the package to install.
    const std::string broken = dir + "/broken";
    mkdir(broken.c_str(), 0700);
    std::ofstream(broken + "/libasound.so.2") << "not a library";
    setenv("LD_LIBRARY_PATH", broken.c_str(), 1);
    PtyTerminal refused;
    ASSERT_TRUE(pty_start(refused, binary, {"--click"}));
    ASSERT_TRUE(wait_for_exit(refused, DEADLINE_MS));
    EXPECT_EQ(WEXITSTATUS(refused.wait_status), 2);
    pty_stop(refused);
}

TEST_P(SoundDevice, ANamedDeviceThatIsNotThereIsRefusedWithHowToListThem) {
    setenv("SOUND_DEVICE_MISSING", "nosuch", 1);
    std::string said;
    PtyTerminal refused;
    ASSERT_TRUE(pty_start(refused, binary, {"--click=nosuch"}));
    refused.on_output = [&](const char* bytes, size_t length) { said.append(bytes, length); };
    ASSERT_TRUE(wait_for_exit(refused, DEADLINE_MS));
    EXPECT_EQ(WEXITSTATUS(refused.wait_status), 2);
    EXPECT_EQ(said, name + ": --click=nosuch: cannot open it: No such file or directory (Unknown "
                           "PCM nosuch); 'aplay -L' lists the devices, --click=DEVICE picks one\r\n");
    pty_stop(refused);
    // No library.
    const std::string broken = dir + "/broken";
    mkdir(broken.c_str(), 0700);
    std::ofstream(broken + "/libasound.so.2") << "not a library";
    setenv("LD_LIBRARY_PATH", broken.c_str(), 1);
    said.clear();
    PtyTerminal missing;
    ASSERT_TRUE(pty_start(missing, binary, {"--click"}));
    missing.on_output = [&](const char* bytes, size_t length) { said.append(bytes, length); };
    ASSERT_TRUE(wait_for_exit(missing, DEADLINE_MS));
    EXPECT_EQ(WEXITSTATUS(missing.wait_status), 2);
    EXPECT_TRUE(std::regex_match(
        said, std::regex(name + ": --click=default: cannot load libasound.so.2 \\(.+\\); it comes "
                                "with the package libasound2\r\n")))
        << said;
    pty_stop(missing);
}

// ---- Devices that take nothing for a while -------------------------------------------------

TEST_P(SoundDevice, ADeviceThatWakesTheWaitButTakesNothingIsLeftToRest) {
    // For 15 ms (less than its buffer holds) every wake-up finds room and
    // every write is refused; for 200 ms the device also runs dry and is
    // started again, and refuses again. The program rests between its
    // tries, a few in all, where a program that spins makes thousands.
    for (const char* stretch : {"1500:15", "1500:200"}) {
        SCOPED_TRACE(stretch);
        setenv("SOUND_DEVICE_NO_ROOM", stretch, 1);
        start({"--click"});
        wait_for_speed(" 1.0");
        run_for(4000);
        quit();
        unsetenv("SOUND_DEVICE_NO_ROOM");
        const Record record = read_record(record_path);
        int64_t refused = -1;
        for (const auto& e : record.events)
            if (e.first == "refused") refused = e.second;
        EXPECT_GT(refused, 0) << "the stretch was not reached";
        EXPECT_LT(refused, 100) << "the program spun";
        pty_stop(t);
        t = PtyTerminal{};
    }
}

// ---- Devices that take whatever they are given --------------------------------------------

TEST_P(SoundDevice, ADeviceThatTakesEverythingAtOnceGetsTheSoundInRealTime) {
    setenv("SOUND_DEVICE_INSTANT", "1", 1);
    start({"--click"});
    wait_for_speed(" 1.0");
    run_to_count(4);
    quit();
    EXPECT_EQ(exit_line(), "");
    EXPECT_LT(t.cpu_seconds, 0.3) << "the program spun";
    const Record record = read_record(record_path);
    ASSERT_GE(record.sounds.size(), 4u);
    for (size_t i = 0; i < record.sounds.size(); ++i) {
        // Its frames are the tick grid's: the clicks 18 ticks of frames apart.
        if (i > 0) {
            const double frames = double(record.sounds[i].frame - record.sounds[i - 1].frame);
            EXPECT_NEAR(frames, 18 * TICK_NS / FRAME_NS, 1.01) << "sound " << i;
        }
        // Handed over as the time since the opening allows: a buffer's worth
        // ahead, and what the wait before tick 0 took at most.
        const double since_opening = double(record.sounds[i].ns - record.opened_ns) / FRAME_NS;
        EXPECT_LE(double(record.sounds[i].frame), since_opening + 0.1 * 48000) << "sound " << i;
        EXPECT_GE(double(record.sounds[i].frame), since_opening - 0.1 * 48000) << "sound " << i;
    }
}

// A run that ends by its count ends once the last click has been heard: every
// pulse of the stream is heard, whole bursts and the part of one alike, and
// the program ends after the device played the last of them, L and a little
// later, not a moment before.
TEST_P(SoundDevice, ARunThatEndsByItsCountEndsOnceItsLastClickIsHeard) {
    struct Case {
        const char* speed;
        int count;
    };
    for (const Case c : {Case{"18.0", 5}, Case{"1000.1", 100}}) {
        SCOPED_TRACE(std::string("--speed=") + c.speed + " --count=" + std::to_string(c.count));
        start({"--click", "--speed=" + std::string(c.speed), "--count=" + std::to_string(c.count)});
        ASSERT_TRUE(wait_for(t, [&] { return t.exited; }, DEADLINE_MS)) << screen_dump(t);
        const int64_t ended_ns = monotonic_ns();
        EXPECT_TRUE(WIFEXITED(t.wait_status) && WEXITSTATUS(t.wait_status) == 0) << t.wait_status;
        const Record record = read_record(record_path);
        const std::vector<int64_t> ticks = pulse_ticks();
        EXPECT_EQ(ticks.size(), size_t(c.count));
        int64_t clicks = 0;
        for (const Heard& h : record.sounds) clicks += h.length / 24;  // a click is 24 samples
        EXPECT_EQ(clicks, c.count);
        ASSERT_FALSE(record.sounds.empty());
        EXPECT_LE(record.sounds.back().ns, ended_ns);
        EXPECT_EQ(exit_line(), "") << terminal_bytes;
        pty_stop(t);
        t = PtyTerminal{};
        terminal_bytes.clear();
        unlink(record_path.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Binaries, SoundDevice, ::testing::Values(PULSEGEN_PATH, PULSEGEN_B_PATH),
                         binary_name);

}  // namespace

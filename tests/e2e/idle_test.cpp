// Both binaries at rest on a pseudo-terminal, watched from outside: how often
// the process wakes (its voluntary context switches), whether it spins (how
// often it is found running), and what it writes between pulses. At speed 1.0
// nothing is due between the pulses, so the program should sleep from one
// pulse to the next (18 ticks) and write nothing but the pulses' redraws; a
// key that does nothing, and a resize once repainted, must leave it as asleep
// as before.
//
// The bounds are wide, for a shared machine: they tell a wake-up a pulse from
// a spinning loop (always running, busy) or a wake-up storm (a wake-up a tick
// or more), not one figure from another. The figures are in bench/.
#include "support.hpp"
#include "pty_terminal.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int DEADLINE_MS = 5000;
constexpr double TICKS_PER_SECOND = 1193182.0 / 65536.0;
// Output this close to a change of the count on the screen belongs to that pulse's redraw.
constexpr int64_t REDRAW_SPAN_NS = 50'000'000;

const std::string COUNT_LABEL = "Такт: ";

// The pulse count on row 1; false while the row holds no whole count (mid-redraw).
bool shown_count(const PtyTerminal& t, long* count) {
    const std::string row = row_text(t, 1);
    if (row.compare(0, COUNT_LABEL.size(), COUNT_LABEL) != 0) return false;
    char* end = nullptr;
    const long value = std::strtol(row.c_str() + COUNT_LABEL.size(), &end, 10);
    if (end == row.c_str() + COUNT_LABEL.size() || *end != '.') return false;
    *count = value;
    return true;
}

std::string escaped(const std::string& bytes) {
    std::string text;
    for (unsigned char c : bytes) {
        char code[8];
        if (c == 0x1b) {
            text += "\\e";
        } else if (c >= 0x20 && c < 0x7f) {
            text += static_cast<char>(c);
        } else {
            std::snprintf(code, sizeof code, "\\x%02x", c);
            text += code;
        }
    }
    return text;
}

// What one stretch of watching saw.
struct Watch {
    double seconds = 0;
    double ticks = 0;
    long wakeups = 0;
    double cpu_seconds = 0;  // user and system time the program took meanwhile
    int samples = 0;
    int running_samples = 0;
    long pulses = 0;
    uint64_t bytes_between_pulses = 0;
    std::string between_pulses;  // the first of those bytes, for the message

    std::string summary() const {
        std::ostringstream text;
        text << seconds << " s (" << ticks << " ticks): " << wakeups << " voluntary switches, "
             << cpu_seconds << " s of CPU, running in "
             << running_samples << " of " << samples << " samples, " << pulses << " pulses, "
             << bytes_between_pulses << " bytes between pulses";
        if (!between_pulses.empty()) text << " starting \"" << escaped(between_pulses) << "\"";
        return text.str();
    }
};

struct Chunk {
    int64_t at_ns;
    std::string bytes;
    bool count_changed;
};

// Watches for `seconds`, having sent `keys` first.
Watch watch(PtyTerminal& t, double seconds, const std::string& keys = "") {
    std::vector<Chunk> chunks;
    long count = 0;
    shown_count(t, &count);
    const long first_count = count;
    t.on_output = [&](const char* bytes, size_t length) {
        const long before = count;
        shown_count(t, &count);
        chunks.push_back({monotonic_ns(), std::string(bytes, length), count != before});
    };
    Watch w;
    const long switches_before = voluntary_switches(t.pid);
    const double cpu_before = cpu_seconds(t.pid);
    const int64_t start = monotonic_ns();
    send_bytes(t, keys);
    while (monotonic_ns() - start < static_cast<int64_t>(seconds * 1e9) && !t.exited) {
        pty_pump(t, 5);
        ++w.samples;
        if (process_state(t.pid) == 'R') ++w.running_samples;
    }
    w.wakeups = voluntary_switches(t.pid) - switches_before;
    w.cpu_seconds = cpu_seconds(t.pid) - cpu_before;
    w.seconds = static_cast<double>(monotonic_ns() - start) / 1e9;
    w.ticks = w.seconds * TICKS_PER_SECOND;
    t.on_output = nullptr;
    w.pulses = count - first_count;

    for (const Chunk& c : chunks) {
        bool near_a_pulse = false;
        for (const Chunk& p : chunks) {
            if (p.count_changed && std::abs(p.at_ns - c.at_ns) <= REDRAW_SPAN_NS) near_a_pulse = true;
        }
        if (near_a_pulse) continue;
        w.bytes_between_pulses += c.bytes.size();
        if (w.between_pulses.size() < 48) w.between_pulses += c.bytes.substr(0, 48);
    }
    return w;
}

struct Idle : ::testing::TestWithParam<const char*> {
    PtyTerminal t;

    void TearDown() override { pty_stop(t); }

    bool at_rest() {
        return std::regex_match(row_text(t, 1), std::regex("Такт: [0-9]+\\.")) &&
               row_text(t, 2) == "Скорость работы:  1.0 тактов в секунду" && cursor_column(t) == 1 &&
               cursor_row(t) == 3;
    }

    void start_at_rest() {
        ASSERT_TRUE(pty_start(t, GetParam(), {}));
        ASSERT_TRUE(wait_for(t, [&] { return at_rest(); }, DEADLINE_MS)) << screen_dump(t);
        pty_pump(t, 100);  // whatever start-up still sends
    }

    // About one wake-up a pulse (a few more for a key), never spinning, only the pulses written.
    void expect_asleep_between_pulses(const Watch& w) {
        EXPECT_GE(w.wakeups, w.pulses - 1) << "a pulse without a wake-up: " << w.summary();
        EXPECT_LE(w.wakeups, 2 * w.pulses + 4) << "a wake-up storm? " << w.summary();
        EXPECT_LE(w.running_samples, w.samples / 2) << "found running too often: " << w.summary();
        EXPECT_LT(w.cpu_seconds, 0.2 * w.seconds) << "busy: " << w.summary();
        EXPECT_EQ(w.bytes_between_pulses, 0u) << w.summary();
    }
};

TEST_P(Idle, AtSpeedOneItWakesAboutOnceAPulseAndWritesOnlyThePulses) {
    ASSERT_NO_FATAL_FAILURE(start_at_rest());
    const Watch w = watch(t, 2.5);
    expect_asleep_between_pulses(w);
    EXPECT_GE(w.pulses, 2) << w.summary();  // 2.5 s hold two pulses at least
    EXPECT_LE(w.pulses, 3) << w.summary();
    EXPECT_FALSE(t.exited);
}

struct NoOpKey {
    const char* name;
    const char* bytes;
};

TEST_P(Idle, AKeyThatDoesNothingLeavesItAsleep) {
    ASSERT_NO_FATAL_FAILURE(start_at_rest());
    const NoOpKey keys[] = {
        {"x", "x"},
        {"Ctrl-C", "\x03"},
        {"cursor up, 0 and 72", "\x1b[A"},
    };
    for (const NoOpKey& key : keys) {
        SCOPED_TRACE(key.name);
        const Watch w = watch(t, 1.2, key.bytes);
        expect_asleep_between_pulses(w);
        EXPECT_TRUE(at_rest()) << screen_dump(t);
    }
    EXPECT_FALSE(t.exited);
}

// A resize comes as a signal, whose wake-up must be taken out of the way:
// left waiting, it would end every wait after it at once.
TEST_P(Idle, AfterAResizeItSleepsAsBefore) {
    ASSERT_NO_FATAL_FAILURE(start_at_rest());
    struct Resize {
        const char* name;
        int rows, columns;  // 0: SIGWINCH alone, the size unchanged
    };
    for (const Resize r : {Resize{"the pty resized", 30, 100}, Resize{"SIGWINCH alone", 0, 0}}) {
        SCOPED_TRACE(r.name);
        if (r.rows > 0) {
            resize(t, r.rows, r.columns);
        } else {
            kill(t.pid, SIGWINCH);
        }
        ASSERT_TRUE(wait_for(t, [&] { return at_rest(); }, DEADLINE_MS)) << screen_dump(t);
        wait_for(t, [] { return false; }, 100);  // the rest of the repaint
        expect_asleep_between_pulses(watch(t, 1.2));
        EXPECT_TRUE(at_rest()) << screen_dump(t);
    }
    EXPECT_FALSE(t.exited);
}

INSTANTIATE_TEST_SUITE_P(Binaries, Idle, ::testing::Values(PULSEGEN_PATH, PULSEGEN_B_PATH), binary_name);

}  // namespace

// A platform for tests: the program's console, keyboard, clock and process
// services over plain data that the test sets and reads. The screen is the
// same shadow model the terminal uses; the clock stands still until the test
// moves it; terminate and run_error leave the program's code by an exception
// that fake_run and fake_call catch.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/screen_buffer.hpp"

/// Which keyboard call is running the test's hook.
enum class FakePoll { key_pressed, read_key };

/// One call of pulse_emitted, as the platform saw it.
struct FakePulse {
    int16_t count;  // pulse_count at the call
    int32_t tick;   // what read_tick_count had returned last
};

struct FakePlatform {
    // ---- Set by the test -------------------------------------------------
    int32_t tick;              // what read_tick_count returns
    std::deque<uint8_t> keys;  // waiting key bytes, oldest first
    std::function<void(FakePoll)>
        on_key_poll;                     // runs first thing in every key_pressed and read_key
    std::function<void()> on_tick_read;  // runs in read_tick_count before `tick` is read
    int break_at_write;      // Ctrl-Break noted as the n-th write (from 1) is done; 0: never
    int break_at_statement;  // Ctrl-Break noted just before the k-th end_statement (from 1); 0:
                             // never
    int64_t poll_limit;      // key_pressed calls after which the run fails as runaway
    bool tracing;            // record every call in `trace`

    // ---- Recorded by the fake --------------------------------------------
    ScreenBuffer screen;          // what the program wrote where
    std::string console_output;   // every byte written to the console, in order ("^C" included)
    std::string standard_output;  // bytes written to standard output (the run-time error message)
    std::string standard_error;   // why an option refused the start: "--NAME=VALUE: reason"
    std::vector<std::string> arguments;  // the command line after splitting
    std::vector<int> arguments_asked;    // i of every argument(i) call, in order
    bool break_noted;
    int64_t writes, statements, key_polls, key_reads, tick_reads;
    int32_t tick_read_last;          // what read_tick_count returned last; 0 before the first
    std::vector<FakePulse> pulses;   // every pulse_emitted, in order
    std::vector<int64_t> dues;       // every pulse_due_at, in order
    // One letter per call while tracing: C clear_screen, G go_to, W a write,
    // E clear_to_row_end, L end_line, S end_statement, P key_pressed,
    // R read_key, T read_tick_count, B Ctrl-Break acted on.
    std::string trace;
};

extern FakePlatform fake;

/// How a run ended.
struct FakeRun {
    bool ended;     // through terminate, run_error or Ctrl-Break
    int exit_code;  // when ended
    bool stopped;   // the test's hook called fake_stop
    bool stalled;   // read_key found no key even after the hook (reported as a test failure)
    bool runaway;   // poll_limit reached (reported as a test failure)
};

/// A fresh fake: tick 0, no keys, no hook, a blank 80x25 screen, nothing recorded.
void fake_reset();
/// Platform start-up with these arguments (program variables zero-filled), then `program`.
/// Of the options the fake takes --speed=RATE as the terminal platform does:
/// the presses that reach RATE wait ahead of every key from the first
/// key_pressed on; a RATE that is refused ends the run with 2 before the
/// program starts. Like every option word it stays among the arguments.
FakeRun fake_run(const std::vector<std::string>& arguments, void (*program)());
/// Runs one routine of the program over the fake as it stands.
FakeRun fake_call(void (*routine)());
/// Ends the run from the test's hook.
[[noreturn]] void fake_stop();
/// Ctrl-Break as the keyboard delivers it: noted, and the byte 3 placed among the waiting keys.
void fake_press_ctrl_break();
/// Row `row` (from 1) as UTF-8, trailing blanks dropped.
std::string fake_row_text(int row);
/// Every row joined with newlines, trailing blank rows dropped: for failure messages.
std::string fake_screen_text();

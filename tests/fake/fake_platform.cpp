/*
 * Runs the program under test over the global `fake`. Output passes byte by byte through put into
 * both the raw console record and the shadow screen; input comes from a deque that the test's
 * hooks may refill. The program is left by throwing, and run_guarded turns each exception into a
 * FakeRun. A Ctrl-Break is first only noted, and takes effect in end_statement, read_key,
 * terminate or run_error. Call fake_reset before a fresh run, since fake_run itself keeps the old
 * counters, screen and keys.
 */
#include "fake/fake_platform.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/core/option_words.hpp"
#include "platform/core/run_error_text.hpp"
#include "platform/core/start_rate.hpp"
#include "platform/platform.hpp"
#include "real6/real6.hpp"
#include "state/state.hpp"

// Static storage starts poll_limit at 0, so the first key_pressed throws RunAway unless fake_reset
// has run.
FakePlatform fake;

namespace {

struct ProgramEnd {
    int exit_code;
};
// These three carry no data: the type alone picks the catch branch in run_guarded.
struct RunStop {};
struct RunStall {};
struct RunAway {};

// The presses of --speed: they join the keys at the first key_pressed.
StartPresses start_presses_due{};
// Reset by platform_start_up and not by fake_reset, so presses that have not joined yet carry over
// into a later fake_call.
bool start_presses_joined = false;

void note(char call) {
    if (fake.tracing) fake.trace += call;
}

void put(uint8_t byte) {
    fake.console_output += char(byte);
    screen_write(fake.screen, byte);
}

// Ctrl-Break acted on: waiting keys dropped, "^C" and a line break at the cursor, exit 255.
[[noreturn]] void act_on_break() {
    note('B');
    fake.break_noted = false;
    // Also drops the byte 3 that fake_press_ctrl_break queued.
    fake.keys.clear();
    for (uint8_t byte : {uint8_t('^'), uint8_t('C'), uint8_t(13), uint8_t(10)}) put(byte);
    throw ProgramEnd{255};
}

void count_write() {
    note('W');
    // Counting starts at 1, so a break_at_write of 0 never matches. The break is only noted here;
    // the write itself still completes.
    if (++fake.writes == fake.break_at_write) fake.break_noted = true;
}

void poll(FakePoll which) {
    if (fake.on_key_poll) fake.on_key_poll(which);
}

// The letters sit in two blocks, so each has its own base. Byte 0x92 gives 0x410 + 0x12 = 0x422,
// which is sent as 0xD0 0xA2. Bytes from 0x80 up without a mapping come out as a visible escape
// such as \xB3.
std::string utf8_of_cp866(uint8_t byte) {
    uint32_t code_point = byte;
    if (byte >= 0x80 && byte <= 0xAF) {
        code_point = 0x410 + (byte - 0x80);
    } else if (byte >= 0xE0 && byte <= 0xEF) {
        code_point = 0x440 + (byte - 0xE0);
    } else if (byte == 0xF0) {
        code_point = 0x401;
    } else if (byte == 0xF1) {
        code_point = 0x451;
    } else if (byte >= 0x80) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
        return escaped;
    }
    if (code_point < 0x80) return std::string(1, char(code_point));
    // Two bytes are enough: the largest code point here is 0x451, below 0x800.
    return {char(0xC0 | (code_point >> 6)), char(0x80 | (code_point & 0x3F))};
}

// A routine that simply returns leaves every flag false. Only a stall or a runaway also fails the
// test; a stop asked for by the hook does not.
FakeRun run_guarded(void (*routine)()) {
    FakeRun run{};
    try {
        routine();
    } catch (const ProgramEnd& end) {
        run.ended = true;
        run.exit_code = end.exit_code;
    } catch (const RunStop&) {
        run.stopped = true;
    } catch (const RunStall&) {
        run.stalled = true;
        ADD_FAILURE() << "read_key waited with no key left to give\n" << fake_screen_text();
    } catch (const RunAway&) {
        run.runaway = true;
        ADD_FAILURE() << "the run polled the keyboard " << fake.poll_limit
                      << " times without ending\n"
                      << fake_screen_text();
    }
    return run;
}

}  // namespace

void fake_reset() {
    fake.tick = 0;
    fake.keys.clear();
    fake.on_key_poll = nullptr;
    fake.on_tick_read = nullptr;
    fake.break_at_write = 0;
    fake.break_at_statement = 0;
    fake.poll_limit = 10000000;
    fake.tracing = false;
    screen_init(fake.screen, 80, 25);
    fake.console_output.clear();
    fake.standard_output.clear();
    fake.standard_error.clear();
    fake.arguments.clear();
    fake.arguments_asked.clear();
    fake.break_noted = false;
    fake.writes = fake.statements = fake.key_polls = fake.key_reads = fake.tick_reads = 0;
    fake.tick_read_last = 0;
    fake.pulses.clear();
    fake.dues.clear();
    fake.trace.clear();
}

FakeRun fake_run(const std::vector<std::string>& arguments, void (*program)()) {
    std::vector<std::string> storage = {"pulsegen"};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers refer into `storage`, which must not grow or go away while start-up reads them.
    for (std::string& text : storage) argv.push_back(text.data());
    argv.push_back(nullptr);
    try {
        // Start-up runs outside run_guarded, so a refused option needs its own catch; the program
        // is then never called.
        platform_start_up(int(storage.size()), argv.data());
    } catch (const ProgramEnd& end) {
        return FakeRun{true, end.exit_code, false, false, false};
    }
    return run_guarded(program);
}

FakeRun fake_call(void (*routine)()) { return run_guarded(routine); }

void fake_stop() { throw RunStop{}; }

void fake_press_ctrl_break() {
    fake.break_noted = true;
    // The queued byte lets a read_key on an otherwise empty queue reach act_on_break instead of
    // throwing RunStall.
    fake.keys.push_back(3);
}

std::string fake_row_text(int row) {
    std::string text;
    if (row < 1 || row > SCREEN_ROWS) return text;
    int length = SCREEN_COLUMNS;
    while (length > 0 && fake.screen.cells[row - 1][length - 1] == ' ') --length;
    for (int column = 0; column < length; ++column)
        text += utf8_of_cp866(fake.screen.cells[row - 1][column]);
    return text;
}

std::string fake_screen_text() {
    int last = SCREEN_ROWS;
    while (last > 0 && fake_row_text(last).empty()) --last;
    std::string text;
    for (int row = 1; row <= last; ++row) text += "|" + fake_row_text(row) + "\n";
    return text;
}

// ---- The platform's operations ------------------------------------------

void platform_start_up(int argc, char** argv) {
    // The run-time start-up's zero fill of the program's variables.
    quit_requested = false;
    pulse_count = 0;
    speed = Real6{};
    mark_tick = 0;
    pulses_left = 0;
    start_presses_due = StartPresses{};
    start_presses_joined = false;
    for (int i = 1; i < argc; ++i) {
        const OptionWord word = classify_word(argv[i]);
        if (word.kind == WordKind::END_OF_OPTIONS) break;
        if (word.kind != WordKind::OPTION || word.name != "speed") continue;
        // A later --speed replaces an earlier one, but the first refused value ends the start.
        start_presses_due = start_presses(word.value);
        if (start_presses_due.fault != RateFault::NONE) {
            const char* reason = rate_fault_reason(start_presses_due.fault);
            fake.standard_error = std::string(argv[i]) + ": " + reason;
            throw ProgramEnd{2};
        }
    }
    fake.arguments.clear();
    for (int i = 1; i < argc; ++i) {
        std::string current;
        for (const char* p = argv[i]; *p != 0; ++p) {
            // One word can give several arguments: "a b" becomes "a" and "b". The cast keeps bytes
            // from 0x80 up from counting as negative and so as separators.
            if (uint8_t(*p) <= 32) {
                if (!current.empty()) fake.arguments.push_back(current);
                current.clear();
            } else {
                current += *p;
            }
        }
        if (!current.empty()) fake.arguments.push_back(current);
    }
}

void clear_screen() {
    note('C');
    screen_clear(fake.screen);
}

void go_to(int column, int row) {
    note('G');
    screen_go_to(fake.screen, column, row);
}

void write_text(std::string_view cp866_text) {
    for (char byte : cp866_text) put(uint8_t(byte));
    // One call is one write whatever its length, counted after its bytes are out.
    count_write();
}

void write_char(char cp866_byte) {
    put(uint8_t(cp866_byte));
    count_write();
}

void write_integer(int32_t n) {
    for (char digit : std::to_string(n)) put(uint8_t(digit));
    count_write();
}

void write_fixed(Extended x, int width, int decimals) {
    FixedText text = fixed_text(x, width, decimals);
    for (int i = 0; i < text.length; ++i) put(uint8_t(text.chars[i]));
    count_write();
}

void clear_to_row_end() {
    note('E');
    screen_clear_to_row_end(fake.screen);
}

// Not counted as a write, so it does not advance break_at_write.
void end_line() {
    note('L');
    put(13);
    put(10);
}

void end_statement() {
    note('S');
    // Noted before the check below, so the chosen statement itself acts on the break.
    if (++fake.statements == fake.break_at_statement) fake.break_noted = true;
    if (fake.break_noted) act_on_break();
}

bool key_pressed() {
    note('P');
    if (++fake.key_polls > fake.poll_limit) throw RunAway{};
    if (!start_presses_joined) {
        // The main loop's first pass: the presses go ahead of whatever was typed.
        start_presses_joined = true;
        const uint8_t key = uint8_t(start_presses_due.key);
        // Inserted before the hook runs, so keys that the hook appends land behind these.
        fake.keys.insert(fake.keys.begin(), size_t(start_presses_due.count), key);
    }
    poll(FakePoll::key_pressed);
    return !fake.keys.empty();
}

uint8_t read_key() {
    note('R');
    ++fake.key_reads;
    // The hook's last chance to supply a key before the wait counts as a stall.
    poll(FakePoll::read_key);
    if (fake.keys.empty()) throw RunStall{};
    uint8_t key = fake.keys.front();
    fake.keys.pop_front();
    // The key already taken is lost when a break is pending.
    if (fake.break_noted) act_on_break();
    return key;
}

int32_t read_tick_count() {
    note('T');
    ++fake.tick_reads;
    // The hook may move the tick, and this same call then returns the new value.
    if (fake.on_tick_read) fake.on_tick_read();
    fake.tick_read_last = fake.tick;
    return fake.tick;
}

void pulse_emitted() { fake.pulses.push_back({pulse_count, fake.tick_read_last}); }

void pulse_due_at(int64_t tick) { fake.dues.push_back(tick); }

int argument_count() { return int(fake.arguments.size()); }

std::string_view argument(int i) {
    // Recorded before the range check, so lookups outside the count show up too.
    fake.arguments_asked.push_back(i);
    if (i < 1 || i > argument_count()) return {};
    return fake.arguments[size_t(i - 1)];
}

void terminate(int code) {
    // A pending break wins: the run ends with 255, not with `code`.
    if (fake.break_noted) act_on_break();
    throw ProgramEnd{code};
}

void run_error(int code) {
    if (fake.break_noted) act_on_break();
    char message[RUN_ERROR_TEXT_LENGTH];
    // The address in the program that run_error returns to, cut to its low 32 bits.
    uint32_t location = uint32_t(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
    int length = run_error_text(code, location, message);
    fake.standard_output.append(message, size_t(length));
    throw ProgramEnd{code};
}

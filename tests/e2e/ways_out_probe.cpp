// A small program on the terminal platform that takes its options
// (--pulses=PATH among them) and ends through the run-time error stop, for
// the end-to-end tests of what that way out leaves behind.
//
// Usage: ways_out_probe [--pulses=PATH]
//   shows "ready", emits one pulse (tick 0), waits for a key, then stops
//   with run-time error 215.
#include "platform/platform.hpp"

int main(int argc, char** argv) {
    platform_start_up(argc, argv);
    clear_screen();
    write_text("ready");
    end_line();
    end_statement();
    read_tick_count();
    pulse_emitted();
    read_key();
    run_error(215);
}

#include "main/program.hpp"

#include "controls/controls.hpp"
#include "generator/generator.hpp"
#include "platform/platform.hpp"
#include "screen/screen.hpp"
#include "startup/startup.hpp"
#include "state/state.hpp"

void program_entry() {
    clear_screen();
    start_up();
    // Flat out, no sleep: each pass handles one key byte, or runs one generator step and one redraw.
    while (!quit_requested) {
        if (key_pressed()) {
            handle_key();
        } else {
            generator_step();
            show_status();
        }
    }
    terminate(0);
}

// The program after its platform's start-up.
#pragma once

/// Clears the screen, runs start_up, then the main loop until Esc, and ends
/// with exit code 0. Never returns.
[[noreturn]] void program_entry();

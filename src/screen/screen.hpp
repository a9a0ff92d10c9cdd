// The two status rows and the help page.
#pragma once

/// Rewrites rows 1 and 2 from column 1: the pulse count and the speed in
/// pulses per second; leaves the cursor at column 1 of row 3.
void show_status();
/// Clears the screen, shows the help page, waits for one key (discarded)
/// and clears the screen again.
void show_help();

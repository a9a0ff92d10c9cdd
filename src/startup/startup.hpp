// The command-line scan and the initial state.
#pragma once

/// Shows the help page once for each argument that is exactly "/?", last
/// argument first, then sets quit_requested, speed and mark_tick for the run.
void start_up();

// Where a benchmarked program's tick 0 lies on the monotonic clock: the
// program is started with the start_clock shim loaded into it (LD_PRELOAD),
// which writes the program's first CLOCK_MONOTONIC reading to a file, and
// the probe reads that file once the program has shown its first screen.
//
// START_CLOCK_SHIM is the shim's path, a compile definition of each probe
// that includes this (bench/CMakeLists.txt).
#pragma once

#include "pty_terminal.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

/// Starts `program` as pty_start does, with the shim loaded into it to write
/// its start reading to `start_file` (any older file there removed first).
/// Only this child gets the shim: the probe's environment is left without it.
inline bool pty_start_with_start_clock(PtyTerminal& t, const std::string& program,
                                       const std::vector<std::string>& arguments,
                                       const std::string& start_file) {
    std::remove(start_file.c_str());
    setenv("LD_PRELOAD", START_CLOCK_SHIM, 1);
    setenv("PULSEGEN_BENCH_START_FILE", start_file.c_str(), 1);
    const bool started = pty_start(t, program, arguments);
    unsetenv("LD_PRELOAD");
    unsetenv("PULSEGEN_BENCH_START_FILE");
    return started;
}

/// The program's first CLOCK_MONOTONIC reading, in nanoseconds, as the shim
/// wrote it to `start_file`; false if it wrote none. The file is removed.
inline bool take_start_reading(const std::string& start_file, int64_t* ns) {
    long long reading = 0;
    std::ifstream file(start_file);
    const bool found = static_cast<bool>(file >> reading);
    std::remove(start_file.c_str());
    if (found) *ns = static_cast<int64_t>(reading);
    return found;
}

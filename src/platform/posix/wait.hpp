// The one place where the program waits: for a key, a signal, a deadline,
// room for output that found none, or a sound device that asks for more.
#pragma once

#include <cstdint>

/// The timer that wakes long sleeps on time.
void wait_start();
/// The one wait: sends the screen with its cursor and the outputs' lines,
/// then sleeps until one of its sources is ready (a key's bytes, a signal,
/// room for output, a device), `deadline_ns` (NO_DEADLINE for none) or the
/// earliest deadline a source sets; then lets each source act on what the
/// wait found.
void wait_until(int64_t deadline_ns);

// The tick count: 1193182/65536 ticks a second since start-up, on the
// monotonic clock, so it never goes back and never restarts.
#include <ctime>

#include "platform/core/ticks.hpp"
#include "platform/platform.hpp"
#include "platform/posix/clock.hpp"

static timespec start;
static int32_t last_tick_read;
static int64_t tick_not_read = INT64_MAX;  // --duration's end: read as the tick before it

void clock_start() { clock_gettime(CLOCK_MONOTONIC, &start); }

int64_t clock_restart() {
    const timespec before = start;
    clock_start();
    return (int64_t(start.tv_sec) - int64_t(before.tv_sec)) * 1000000000 +
           (int64_t(start.tv_nsec) - int64_t(before.tv_nsec));
}

int64_t clock_ns_at(const timespec& reading) {
    const int64_t ns = (int64_t(reading.tv_sec) - int64_t(start.tv_sec)) * 1000000000 +
                       (int64_t(reading.tv_nsec) - int64_t(start.tv_nsec));
    return ns > 0 ? ns : 0;
}

timespec clock_monotonic_at(int64_t ns_since_start) {
    const int64_t ns = int64_t(start.tv_nsec) + ns_since_start % 1000000000;
    timespec at;
    at.tv_sec = start.tv_sec + time_t(ns_since_start / 1000000000) + time_t(ns / 1000000000);
    at.tv_nsec = long(ns % 1000000000);
    return at;
}

int64_t clock_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return clock_ns_at(now);
}

// After 3.7 years the count would leave 32 bits; it stays at the top rather than going back.
int32_t clock_tick_now() {
    const int64_t ticks = ticks_at(clock_ns());
    return ticks < INT32_MAX ? int32_t(ticks) : INT32_MAX;
}

int64_t clock_next_tick_edge() { return tick_start_ns(ticks_at(clock_ns()) + 1); }

int32_t clock_last_tick_read() { return last_tick_read; }

void clock_read_before(int64_t tick) { tick_not_read = tick; }

int32_t read_tick_count() {
    const int32_t tick = clock_tick_now();
    last_tick_read = tick < tick_not_read ? tick : int32_t(tick_not_read - 1);
    return last_tick_read;
}

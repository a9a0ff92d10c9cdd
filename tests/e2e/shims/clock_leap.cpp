// Loaded into the program with LD_PRELOAD: its first CLOCK_MONOTONIC reading
// (its tick 0) passes unchanged, and every later one comes 2^31 ticks
// (2^31 * 65536 / 1193182 s, some 3.7 years) on, so that the program's tick
// count is past what 32 bits hold from its first look on.
#include <dlfcn.h>
#include <time.h>

#include <cstdint>

namespace {

using ClockReading = int (*)(clockid_t, timespec*);

// The first nanosecond of tick 2^31: 2^31 * 65536 * 10^9 / 1193182, rounded up.
constexpr int64_t LEAP_NS = 117951400838537625;

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* now) noexcept {
    static const ClockReading real = reinterpret_cast<ClockReading>(dlsym(RTLD_NEXT, "clock_gettime"));
    static bool first_reading_taken = false;
    const int result = real(clock, now);
    if (clock != CLOCK_MONOTONIC || result != 0) return result;
    if (!first_reading_taken) {
        first_reading_taken = true;
        return result;
    }
    const int64_t ns = int64_t(now->tv_sec) * 1000000000 + now->tv_nsec + LEAP_NS;
    now->tv_sec = time_t(ns / 1000000000);
    now->tv_nsec = long(ns % 1000000000);
    return result;
}

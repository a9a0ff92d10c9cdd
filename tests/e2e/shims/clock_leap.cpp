// Loaded into the program with LD_PRELOAD: its first CLOCK_MONOTONIC reading
// (its tick 0) passes unchanged, and every later one comes 2^31 ticks
// (2^31 * 65536 / 1193182 s, some 3.7 years) on, so that the program's tick
// count is past what 32 bits hold from its first look on. A timer the
// program sets for an instant on that clock is moved back by as much, so
// that it fires when the program's clock says it should.
#include <dlfcn.h>
#include <sys/timerfd.h>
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

extern "C" int timerfd_settime(int fd, int flags, const itimerspec* value, itimerspec* old) noexcept {
    using Setting = int (*)(int, int, const itimerspec*, itimerspec*);
    static const Setting real = reinterpret_cast<Setting>(dlsym(RTLD_NEXT, "timerfd_settime"));
    if (!(flags & TFD_TIMER_ABSTIME) || (value->it_value.tv_sec == 0 && value->it_value.tv_nsec == 0))
        return real(fd, flags, value, old);
    itimerspec moved = *value;
    const int64_t ns = int64_t(moved.it_value.tv_sec) * 1000000000 + moved.it_value.tv_nsec - LEAP_NS;
    moved.it_value.tv_sec = time_t(ns / 1000000000);
    moved.it_value.tv_nsec = long(ns % 1000000000);
    return real(fd, flags, &moved, old);
}

// Loaded into a benchmarked program with LD_PRELOAD, so that the benchmark
// knows the program's start instant to the nanosecond: every clock reading
// passes through unchanged, and the first CLOCK_MONOTONIC reading (the one
// the program counts its ticks from) is written, in nanoseconds, to the file
// that PULSEGEN_BENCH_START_FILE names.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

using ClockReading = int (*)(clockid_t, timespec*);

void note_start(const timespec& now) {
    const char* path = std::getenv("PULSEGEN_BENCH_START_FILE");
    if (path == nullptr) return;
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%lld\n",
                                     static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!write(fd, text, static_cast<size_t>(length));
    close(fd);
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* now) noexcept {
    static const ClockReading real = reinterpret_cast<ClockReading>(dlsym(RTLD_NEXT, "clock_gettime"));
    static bool start_noted = false;
    const int result = real(clock, now);
    if (!start_noted && clock == CLOCK_MONOTONIC && result == 0) {
        start_noted = true;
        note_start(*now);
    }
    return result;
}

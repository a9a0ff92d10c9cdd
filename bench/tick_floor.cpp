// The floor under the pulse lateness figures: a program that does nothing but
// sleep to each tick edge on the absolute monotonic clock and draw the tick's
// number as pulsegen draws its count. What its pulses take after the edge is
// what the timer's wake-up, the pty and the harness take by themselves.
// Built only for the benchmarks.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

int main() {
    const int terminal = open("/dev/tty", O_WRONLY | O_NOCTTY);
    if (terminal < 0) return 1;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);  // tick 0: the first reading, as in pulsegen
    const char first[] = "\x1b[2J\x1b[HТакт: 0.";
    (void)!write(terminal, first, sizeof first - 1);
    __extension__ using Wide = __int128;  // tick * 65536e9 leaves 64 bits after two hours
    for (int64_t tick = 1;; ++tick) {
        // The first nanosecond of the tick: ceil(tick * 65536e9 / 1193182).
        const auto since_start = static_cast<int64_t>((Wide{tick} * 65536 * 1000000000 + 1193182 - 1) / 1193182);
        timespec edge{start.tv_sec + static_cast<time_t>(since_start / 1000000000),
                      start.tv_nsec + static_cast<long>(since_start % 1000000000)};
        if (edge.tv_nsec >= 1000000000) {
            edge.tv_nsec -= 1000000000;
            ++edge.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &edge, nullptr) != 0) {
        }
        char text[48];
        const int length = std::snprintf(text, sizeof text, "\x1b[1;7H%lld.", static_cast<long long>(tick));
        (void)!write(terminal, text, static_cast<size_t>(length));
    }
}

// The other usual design, for comparison: never sleep, read the clock on
// every pass and redraw the status on every pass. The pulses come on time
// (the count is worked out from the start instant); the price is a busy core
// and a terminal flooded with redraws. Built only for the benchmarks; the
// status is drawn as pulsegen draws it, one pulse a second.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace {

int64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

}  // namespace

int main() {
    const int terminal = open("/dev/tty", O_WRONLY | O_NOCTTY);
    if (terminal < 0) return 1;
    (void)!write(terminal, "\x1b[2J", 4);
    const int64_t start = now_ns();
    for (;;) {
        const long count = static_cast<long>((now_ns() - start) / 1000000000);
        char text[160];
        const int length = std::snprintf(
            text, sizeof text, "\x1b[HТакт: %ld.\x1b[K\r\nСкорость работы:  1.0 тактов в секунду\x1b[K\r\n",
            count);
        (void)!write(terminal, text, static_cast<size_t>(length));
    }
}

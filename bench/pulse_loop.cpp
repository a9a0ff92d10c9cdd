// Two designs of a pulse generator's loop, set beside pulsegen's cost by
// bench/wake_probe.cpp. Both keep pulsegen's tick grid (tick k starts at
// ceil(k * 65536e9 / 1193182) ns after the first clock reading), draw its
// status on the terminal and, given a path, write each pulse to it as a line
// "N SECONDS" (the start of its tick to the microsecond), as --pulses does.
// Both wait for the terminal too, as a program that reads keys must; Esc or
// "q" ends them. Built only for the benchmarks.
//
//   pulse_loop tick every N | burst N SPEED [STREAM]
//     wakes at every tick edge and, for each pulse due, redraws the count and
//     writes its line: a write each per pulse (the design of the program today)
//   pulse_loop due  every N | burst N SPEED [STREAM]
//     sleeps until the next pulse is due, then redraws the count once and
//     writes the lines of all the pulses due in one write (the limit)
//
// "every N": a pulse at every N-th tick edge (18 at 1.0); "burst N": N pulses
// at each tick edge (56 at 1000.1). SPEED is the speed as the status shows it ("1.0").
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

__extension__ using Wide = __int128;  // tick * 65536e9 leaves 64 bits after two hours

int64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// The first nanosecond of tick `tick` after the start.
int64_t tick_start_ns(int64_t tick) {
    return static_cast<int64_t>((Wide{tick} * 65536 * 1000000000 + 1193182 - 1) / 1193182);
}

// Waits for a key or until `deadline_ns` on the monotonic clock; false once
// Esc or "q" came, or the terminal hung up.
bool wait_until(int terminal, int64_t deadline_ns) {
    for (;;) {
        const int64_t rest = deadline_ns - now_ns();
        if (rest <= 0) return true;
        const timespec limit{static_cast<time_t>(rest / 1000000000),
                             static_cast<long>(rest % 1000000000)};
        pollfd key{terminal, POLLIN, 0};
        if (ppoll(&key, 1, &limit, nullptr) <= 0) continue;
        if (key.revents & (POLLHUP | POLLERR)) return false;
        char bytes[64];
        const ssize_t n = read(terminal, bytes, sizeof bytes);
        if (n <= 0) return false;
        if (std::memchr(bytes, 0x1b, size_t(n)) || std::memchr(bytes, 'q', size_t(n))) return false;
    }
}

// The count after a pulse: to its place on row 1, the number and its full
// stop (it only grows, so nothing of the one before is left), the cursor
// back below the status, where pulsegen leaves it.
void draw_count(int terminal, uint64_t count) {
    char text[48];
    const int length = std::snprintf(text, sizeof text, "\x1b[1;7H%llu.\x1b[3;1H",
                                     static_cast<unsigned long long>(count));
    (void)!write(terminal, text, size_t(length));
}

size_t pulse_line(uint64_t number, int64_t tick, char* out) {
    const int64_t us = (tick_start_ns(tick) + 500) / 1000;
    return size_t(std::sprintf(out, "%llu %lld.%06lld\n", static_cast<unsigned long long>(number),
                               static_cast<long long>(us / 1000000),
                               static_cast<long long>(us % 1000000)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || (std::strcmp(argv[1], "tick") != 0 && std::strcmp(argv[1], "due") != 0) ||
        (std::strcmp(argv[2], "every") != 0 && std::strcmp(argv[2], "burst") != 0) ||
        std::atol(argv[3]) < 1) {
        std::fprintf(stderr, "usage: %s tick|due every N|burst N SPEED [STREAM]\n", argv[0]);
        return 2;
    }
    const bool every_tick = std::strcmp(argv[1], "tick") == 0;
    const bool bursts = std::strcmp(argv[2], "burst") == 0;
    const long n = std::atol(argv[3]);
    const long ticks_apart = bursts ? 1 : n, per_pulse = bursts ? n : 1;

    const int terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (terminal < 0) return 1;
    termios saved{};  // keys one by one, unechoed, as the program has them
    tcgetattr(terminal, &saved);
    termios raw = saved;
    cfmakeraw(&raw);
    tcsetattr(terminal, TCSANOW, &raw);
    int stream = -1;
    if (argc > 5) {
        // Waits for the FIFO's reader; then non-blocking (the description is its own).
        stream = open(argv[5], O_WRONLY | O_CLOEXEC);
        if (stream < 0) return 1;
        fcntl(stream, F_SETFL, fcntl(stream, F_GETFL) | O_NONBLOCK);
    }
    const int64_t start = now_ns();  // tick 0
    char screen[160];
    const int length = std::snprintf(
        screen, sizeof screen, "\x1b[H\x1b[2JТакт: 0.\r\nСкорость работы: %4s тактов в секунду\r\n",
        argv[4]);
    (void)!write(terminal, screen, size_t(length));

    uint64_t count = 0;
    static char lines[256 * 40];
    for (int64_t tick = 1;; ++tick) {
        if (!every_tick && tick % ticks_apart != 0)
            tick += ticks_apart - tick % ticks_apart;  // the next pulse's
        if (!wait_until(terminal, start + tick_start_ns(tick))) break;
        if (tick % ticks_apart != 0) continue;
        size_t pending = 0;
        for (long i = 0; i < per_pulse; ++i) {
            ++count;
            if (every_tick) {
                draw_count(terminal, count);
                if (stream >= 0) {
                    char line[40];
                    (void)!write(stream, line, pulse_line(count, tick, line));
                }
            } else if (stream >= 0 && pending + 40 <= sizeof lines) {
                pending += pulse_line(count, tick, lines + pending);
            }
        }
        if (!every_tick) {
            draw_count(terminal, count);
            if (stream >= 0) (void)!write(stream, lines, pending);
        }
    }
    tcsetattr(terminal, TCSANOW, &saved);
    return 0;
}

/* What a small C program of the same job costs, set beside pulsegen by
 * bench/lean.sh: it draws the same two status rows on its terminal, sleeps
 * until each tick at which a pulse falls due (on pulsegen's grid: tick k
 * starts ceil(k * 65536e9 / 1193182) ns after the first clock reading) and
 * draws the new count once a tick. Like pulsegen it takes the locale's
 * charset, holds the terminal in raw mode, waits for keys as it sleeps (Esc
 * or "q" ends it), wakes on time (poll's own timeout ends up to 0.1 % of its
 * length late, so a sleep longer than 100 ms ends by a timer set to the
 * instant) and puts the settings back when a signal ends it. Built only for
 * the benchmarks.
 *
 *   due_tick TICKS PULSES SPEED
 *     PULSES pulses at every TICKS-th tick edge: "18 1 1.0" at 1.0, "1 56
 *     1000.1" at 1000.1; SPEED is the speed as the status shows it.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t ended;

static void note_end(int sig) { ended = sig; }

static int64_t now_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

/* The first nanosecond of tick `tick` after the start. */
static int64_t tick_start_ns(int64_t tick) {
    __extension__ typedef __int128 wide; /* tick * 65536e9 leaves 64 bits after two hours */
    return (int64_t)(((wide)tick * 65536 * 1000000000 + 1193182 - 1) / 1193182);
}

int main(int argc, char **argv) {
    if (argc != 4 || atol(argv[1]) < 1 || atol(argv[2]) < 1) {
        fprintf(stderr, "usage: %s TICKS PULSES SPEED\n", argv[0]);
        return 2;
    }
    const long ticks_apart = atol(argv[1]), pulses = atol(argv[2]);
    setlocale(LC_ALL, "");
    if (strcmp(nl_langinfo(CODESET), "UTF-8") != 0)
        fprintf(stderr, "due_tick: writes UTF-8 all the same\n");
    const int terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (terminal < 0) return 1;
    struct termios saved, raw;
    tcgetattr(terminal, &saved);
    raw = saved;
    cfmakeraw(&raw);
    tcsetattr(terminal, TCSANOW, &raw);
    struct sigaction on_end;
    memset(&on_end, 0, sizeof on_end);
    on_end.sa_handler = note_end;
    sigaction(SIGTERM, &on_end, NULL);
    sigaction(SIGHUP, &on_end, NULL);
    sigaction(SIGINT, &on_end, NULL);
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);

    const int64_t start = now_ns(); /* tick 0 */
    char text[160];
    int length = snprintf(text, sizeof text,
                          "\33[2J\33[H\320\242\320\260\320\272\321\202: 0.\33[2;1H"
                          "\320\241\320\272\320\276\321\200\320\276\321\201\321\202\321\214 "
                          "\321\200\320\260\320\261\320\276\321\202\321\213: %6s "
                          "\321\202\320\260\320\272\321\202\320\276\320\262 \320\262 "
                          "\321\201\320\265\320\272\321\203\320\275\320\264\321\203\33[3;1H",
                          argv[3]);
    (void)!write(terminal, text, (size_t)length);

    unsigned long count = 0;
    for (int64_t tick = ticks_apart; !ended; tick += ticks_apart) {
        const int64_t due = start + tick_start_ns(tick);
        int64_t rest;
        while (!ended && (rest = due - now_ns()) > 0) {
            const struct timespec limit = {(time_t)(rest / 1000000000), (long)(rest % 1000000000)};
            struct pollfd ready[2] = {{terminal, POLLIN, 0}, {-1, POLLIN, 0}};
            const struct itimerspec at = {{0, 0},
                                          {(time_t)(due / 1000000000), (long)(due % 1000000000)}};
            const int long_sleep =
                rest > 100000000 && timerfd_settime(timer, TFD_TIMER_ABSTIME, &at, NULL) == 0;
            if (long_sleep)
                ready[1].fd = timer; /* setting it again clears an expiry left from before */
            if (ppoll(ready, 2, long_sleep ? NULL : &limit, NULL) <= 0 || !ready[0].revents)
                continue;
            char bytes[64];
            const ssize_t n = read(terminal, bytes, sizeof bytes);
            if (n == 0 || (n < 0 && (ready[0].revents & (POLLHUP | POLLERR))) ||
                (n > 0 && (memchr(bytes, 0x1b, (size_t)n) || memchr(bytes, 'q', (size_t)n))))
                ended = SIGTERM;
        }
        if (ended) break;
        count += (unsigned long)pulses;
        length = snprintf(text, sizeof text, "\33[1;7H%lu.\33[3;1H", count);
        (void)!write(terminal, text, (size_t)length);
    }
    tcsetattr(terminal, TCSANOW, &saved);
    return 0;
}

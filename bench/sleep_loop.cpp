// The usual first design of a pulse generator, for comparison: draw the
// count, sleep one second, count, draw again. Every pass comes late by the
// sleep's slack and the drawing, and nothing takes that back, so the pulses
// drift. Built only for the benchmarks; the count is drawn as pulsegen draws it.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

void draw(int terminal, long count) {
    char text[64];
    const int length = std::snprintf(text, sizeof text, "\x1b[HТакт: %ld.\x1b[K", count);
    (void)!write(terminal, text, static_cast<size_t>(length));
}

}  // namespace

int main() {
    const int terminal = open("/dev/tty", O_WRONLY | O_NOCTTY);
    if (terminal < 0) return 1;
    (void)!write(terminal, "\x1b[2J", 4);
    draw(terminal, 0);
    for (long count = 1;; ++count) {
        const timespec one_second{1, 0};
        nanosleep(&one_second, nullptr);
        draw(terminal, count);
    }
}

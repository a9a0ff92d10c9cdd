// The floor under every key-to-screen figure: a program that only echoes
// each key it reads from its terminal, with the least work a program can do
// (a blocking read, one small write). What it takes is what the pseudo-
// terminal, the scheduler and the harness take by themselves. Built only for
// the benchmarks; "q" ends it.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

int main() {
    const int terminal = open("/dev/tty", O_RDWR | O_NOCTTY);
    if (terminal < 0) return 1;
    termios saved{};
    tcgetattr(terminal, &saved);
    termios raw = saved;
    cfmakeraw(&raw);
    tcsetattr(terminal, TCSANOW, &raw);
    const char clear[] = "\x1b[H\x1b[2Jready";
    (void)!write(terminal, clear, sizeof clear - 1);
    char key = 0;
    while (read(terminal, &key, 1) == 1 && key != 'q') {
        const char echo[] = {'\r', key, '\x1b', '[', 'K'};  // the key alone on row 1
        (void)!write(terminal, echo, sizeof echo);
    }
    tcsetattr(terminal, TCSANOW, &saved);
    return 0;
}

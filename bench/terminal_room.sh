#!/bin/sh
# Prints how much a pseudo-terminal takes at once once poll has found room,
# and how many bytes the program sends the terminal at a time: its first
# draw of the window, a repaint after a resize, and the largest burst a
# second at 1000.1. A write of the program to a blocking fd 1 is cut at 256
# bytes; these say whether that cut ever comes into play on Linux.
#
# Usage: bench/terminal_room.sh [BUILD_DIR]
#   BUILD_DIR holds the built pulsegen (build/test by default).
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$source_dir/build/test}
work=$(mktemp -d /tmp/pulsegen_room.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The least a pty's slave takes in one write just after poll said POLLOUT,
# over fills by writes of several sizes and reads of the master of several sizes.
cat >"$work/room.c" <<'C'
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>
int main(void) {
    static char buffer[70000];
    const int chunks[] = {1, 7, 64, 100, 256, 1000, 4096};
    long least = 1L << 30, polls = 0;
    for (int c = 0; c < 7; ++c)
        for (int want = 1; want < 8000; want += 53) {
            int master = posix_openpt(O_RDWR | O_NOCTTY);
            grantpt(master);
            unlockpt(master);
            int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
            struct termios t;
            tcgetattr(slave, &t);
            cfmakeraw(&t);
            tcsetattr(slave, TCSANOW, &t);
            while (write(slave, buffer, chunks[c]) > 0) {
            }
            for (int got = 0; got < want;) {
                ssize_t n = read(master, buffer, want - got);
                if (n <= 0) break;
                got += n;
            }
            for (int step = 0; step < 20; ++step) {
                struct pollfd room = {slave, POLLOUT, 0};
                if (poll(&room, 1, 0) == 1) {
                    ++polls;
                    ssize_t n = write(slave, buffer, 8192);
                    if (n < least) least = n;
                } else if (read(master, buffer, 17) < 0) {
                    break;
                }
            }
            close(slave);
            close(master);
        }
    printf("a pty takes at least %ld bytes at once after poll found room (%ld polls)\n", least, polls);
    return 0;
}
C
cc -O2 -o "$work/room" "$work/room.c"
"$work/room"

# The program's bytes to the terminal, read off the master in stretches.
python3 - "$build_dir/pulsegen" <<'PY'
import fcntl, os, pty, select, signal, struct, sys, termios, time
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], [sys.argv[1]])
def size(rows, columns):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack('HHHH', rows, columns, 0, 0))
def take(seconds):
    chunks, end = [], time.time() + seconds
    while time.time() < end:
        if select.select([fd], [], [], 0.02)[0]:
            try:
                chunks.append(len(os.read(fd, 65536)))
            except OSError:  # the program has ended
                break
    return chunks
size(25, 80)
print("the first draw: %d bytes" % sum(take(1.0)))
size(30, 100); os.kill(pid, signal.SIGWINCH)
print("a repaint after a resize: %d bytes" % sum(take(0.5)))
os.write(fd, b'+' * 9991)
take(2.0)
print("at 1000.1, the most read at once in a second: %d bytes" % max(take(1.0) or [0]))
os.write(fd, b'\x1b')
take(0.5)
PY

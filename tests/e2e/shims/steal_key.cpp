// Loaded into the program with LD_PRELOAD: just before the program's first
// read of a terminal, someone else reading the same terminal takes what waits
// there, through a description of its own, as a second reader would between
// the program's poll (which saw the key) and its read. Every later read
// passes through untouched.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using Read = ssize_t (*)(int, void*, size_t);

void take_what_waits(Read real_read, int fd) {
    char name[256];
    if (ttyname_r(fd, name, sizeof name) != 0) return;
    const int other = open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (other < 0) return;
    char bytes[256];
    while (real_read(other, bytes, sizeof bytes) > 0) {
    }
    close(other);
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    static const Read real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
    static bool taken = false;
    if (!taken && isatty(fd)) {
        taken = true;
        take_what_waits(real, fd);
    }
    return real(fd, buffer, count);
}

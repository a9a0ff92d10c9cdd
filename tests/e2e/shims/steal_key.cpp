// Loaded into the program with LD_PRELOAD: once a poll of the program has
// seen a key on a terminal, someone else reading the same terminal takes what
// waits there, through a description of its own, just before the program's
// next read of it: as a second reader would between the poll and the read.
// Only the first such key is taken; everything else passes through untouched.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

bool taken = false;
int seen_fd = -1;  // a terminal that a poll found a key on, not yet taken

void note_keys_seen(const pollfd* fds, nfds_t count) {
    for (nfds_t i = 0; i < count && !taken && seen_fd < 0; ++i) {
        if (fds[i].fd >= 0 && (fds[i].revents & POLLIN) && isatty(fds[i].fd)) seen_fd = fds[i].fd;
    }
}

}  // namespace

extern "C" int poll(pollfd* fds, nfds_t count, int timeout) {
    static const auto real = reinterpret_cast<int (*)(pollfd*, nfds_t, int)>(dlsym(RTLD_NEXT, "poll"));
    const int ready = real(fds, count, timeout);
    if (ready > 0) note_keys_seen(fds, count);
    return ready;
}

extern "C" int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    static const auto real = reinterpret_cast<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*)>(
        dlsym(RTLD_NEXT, "ppoll"));
    const int ready = real(fds, count, timeout, mask);
    if (ready > 0) note_keys_seen(fds, count);
    return ready;
}

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    static const Read real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
    if (!taken && fd == seen_fd) {
        taken = true;
        take_what_waits(real, fd);
    }
    return real(fd, buffer, count);
}

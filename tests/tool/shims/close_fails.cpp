// Loaded into the program with LD_PRELOAD: a close of standard output
// closes it and then reports EIO, as a network file system does for a
// write it could not make after all.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>

extern "C" int close(int fd) {
    static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"));
    const int result = real(fd);
    if (fd != STDOUT_FILENO || result != 0) return result;
    errno = EIO;
    return -1;
}

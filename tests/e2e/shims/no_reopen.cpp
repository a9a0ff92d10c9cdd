// Loaded into the program with LD_PRELOAD: a terminal cannot be opened again
// by its name (/dev/pts/N) or by its number (/proc/self/fd/N), as where
// /proc is not mounted and the device's mode lets no one else open it. Every
// other open passes through untouched.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>

namespace {

bool refused(const char* path) {
    return strncmp(path, "/dev/pts/", 9) == 0 || strncmp(path, "/proc/self/fd/", 14) == 0;
}

int pass_on(const char* symbol, const char* path, int flags, mode_t mode) {
    using Open = int (*)(const char*, int, ...);
    const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, symbol));
    return real(path, flags, mode);
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(rest, int)) : 0;
    va_end(rest);
    if (refused(path)) {
        errno = EACCES;
        return -1;
    }
    return pass_on("open", path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(rest, int)) : 0;
    va_end(rest);
    if (refused(path)) {
        errno = EACCES;
        return -1;
    }
    return pass_on("open64", path, flags, mode);
}

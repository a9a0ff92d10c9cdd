// Loaded into the program with LD_PRELOAD: its first tcsetattr (the one that
// sets raw mode) fails with EINTR and changes nothing, as when a signal
// interrupts the call; every later one passes through.
#include <dlfcn.h>
#include <termios.h>

#include <cerrno>

namespace {

using SetSettings = int (*)(int, int, const termios*);

}  // namespace

extern "C" int tcsetattr(int fd, int when, const termios* settings) noexcept {
    static const SetSettings real = reinterpret_cast<SetSettings>(dlsym(RTLD_NEXT, "tcsetattr"));
    static bool interrupted_once = false;
    if (!interrupted_once) {
        interrupted_once = true;
        errno = EINTR;
        return -1;
    }
    return real(fd, when, settings);
}

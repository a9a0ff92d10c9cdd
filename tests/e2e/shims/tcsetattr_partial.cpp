// Loaded into the program with LD_PRELOAD: its first tcsetattr (the one that
// sets raw mode) takes every change but one, the echo left as it was, and
// reports success, as a terminal driver that drops a setting it does not
// know does; every later one passes through.
#include <dlfcn.h>
#include <termios.h>

namespace {

using GetSettings = int (*)(int, termios*);
using SetSettings = int (*)(int, int, const termios*);

}  // namespace

extern "C" int tcsetattr(int fd, int when, const termios* settings) noexcept {
    static const SetSettings real = reinterpret_cast<SetSettings>(dlsym(RTLD_NEXT, "tcsetattr"));
    static const GetSettings get = reinterpret_cast<GetSettings>(dlsym(RTLD_NEXT, "tcgetattr"));
    static bool dropped_once = false;
    if (dropped_once) return real(fd, when, settings);
    dropped_once = true;
    termios now{};
    if (get(fd, &now) != 0) return real(fd, when, settings);
    termios taken = *settings;
    taken.c_lflag = (taken.c_lflag & ~tcflag_t(ECHO)) | (now.c_lflag & ECHO);
    return real(fd, when, &taken);
}

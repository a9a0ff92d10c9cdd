// Loaded into the program with LD_PRELOAD: the system has no inotify to give
// (as when the user's instances are used up), so that what does without it
// can be seen.
#include <cerrno>

extern "C" int inotify_init1(int) {
    errno = EMFILE;
    return -1;
}

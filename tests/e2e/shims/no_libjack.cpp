// Loaded into the program with LD_PRELOAD: a machine without libjack. Every
// dlopen of a name that holds "libjack" fails; every other passes through.
#include <dlfcn.h>
#include <string.h>

extern "C" void* dlopen(const char* file, int mode) {
    if (file != nullptr && strstr(file, "libjack") != nullptr) return nullptr;
    using Open = void* (*)(const char*, int);
    const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"));
    return real(file, mode);
}

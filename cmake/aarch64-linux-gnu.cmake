# Cross build for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the arm64 multiarch packages of the test
# dependencies (libgtest-dev:arm64, libgmock-dev:arm64, libvterm-dev:arm64).
# What the build itself runs (test discovery, ctest) goes through qemu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# The multiarch packages live in /usr/lib/aarch64-linux-gnu; pkg-config must
# look there and not at the host's own .pc files.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# The cross toolchain's sysroot holds the loader and libstdc++. With -L alone
# that loader takes the multiarch libc from /lib/aarch64-linux-gnu, a
# different build of glibc, and a fork then hangs; the sysroot's own lib
# folder first keeps loader and libc from one build.
set(PULSEGEN_CROSS_SYSROOT /usr/aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-aarch64 -L ${PULSEGEN_CROSS_SYSROOT} -E LD_LIBRARY_PATH=${PULSEGEN_CROSS_SYSROOT}/lib
    CACHE STRING "How the build runs an aarch64 binary")

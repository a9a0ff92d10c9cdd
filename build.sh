#!/usr/bin/env bash
# pulsegen's one entry point for building:
#   ./build.sh run [ARGS]   build pulsegen and run it on this terminal
#   ./build.sh test         build everything and run the whole test suite
#   ./build.sh sanitize     run the unit tests and the speed walks again under ASan and UBSan
#   ./build.sh bench [SECONDS [ROUNDS]]  print the figures (CPU, lateness, pulse rate, key latency,
#                               sound, weight) over ROUNDS interleaved rounds (5 unless given)
#   ./build.sh bench soak [MINUTES]  both binaries at 1000.1 for MINUTES: count, CPU, memory
#   ./build.sh install [PREFIX] build a release and install it (default /usr/local)
#   ./build.sh package      build the Debian package build/package/pulsegen_VERSION_ARCH.deb
#   ./build.sh clang        build everything with clang, run the unit tests and the speed walks
#   ./build.sh fuzz [SECONDS]   run every fuzz target SECONDS long (60 unless given), clang with
#                               libFuzzer, ASan and UBSan; fails on any finding
#   ./build.sh cross aarch64    cross-build, run the unit tests under qemu, and fail unless the
#                               speed walker's output there has the digest stored in the tree
#   ./build.sh mutate [FILE...] plant the faults of tests/mutations/ one at a time (those of the
#                               source files or tables given, else all) in a copy of the tree in
#                               build/mutate, and say which of them the tests did not catch;
#                               PULSEGEN_MUTATE_JOBS sets its -j (6 unless set)
# Whatever a fresh Debian machine lacks is installed first, with apt-get and
# without recommended packages (as root, or else through sudo); apt's output
# goes to build/apt.log. Each build is one of the presets of CMakePresets.json
# (binary folders build/PRESET), its configure output in build/configure-PRESET.log.
# PULSEGEN_WERROR=ON turns warnings into errors (CI sets it).
set -euo pipefail
cd "$(dirname "$0")"

# What each command installs, without the packages that these only
# recommend (a fresh machine would otherwise get fonts, codecs and mail
# tools with them).
# libasound2-dev: the sound library's header, which --click is built
# against (the library itself is loaded only when --click is given). The
# tests play into a sound server of their own: pulseaudio, its tools and
# ALSA's plug-in for it. locales: the definitions from which a test makes a
# KOI8-R locale of its own.
# libjack-jackd2-dev: JACK's headers, which --jack is built against (libjack
# too is loaded only when --jack is given); the tests' recorder links it.
# The tests run a JACK server of their own: jackd2 on its dummy backend.
RUN_PACKAGES=(g++ cmake ninja-build libasound2-dev libjack-jackd2-dev)
PACKAGE_PACKAGES=(g++ cmake ninja-build libasound2-dev libjack-jackd2-dev dpkg-dev file)
TEST_PACKAGES=(g++ cmake ninja-build libasound2-dev pkg-config googletest libgtest-dev libgmock-dev libvterm-dev
    tmux groff-base mandoc man-db dpkg-dev file lintian pulseaudio pulseaudio-utils libasound2-plugins
    libjack-jackd2-dev jackd2 locales)
# The bench draws its figure with gnuplot and counts system calls with strace.
BENCH_PACKAGES=(gnuplot-nox strace)
FUZZ_PACKAGES=(clang libclang-rt-dev cmake ninja-build pkg-config libvterm-dev libasound2-dev libjack-jackd2-dev)
CROSS_PACKAGES=(g++-aarch64-linux-gnu qemu-user libgtest-dev:arm64 libgmock-dev:arm64 libvterm-dev:arm64
    libasound2-dev:arm64 libjack-jackd2-dev:arm64)

APT_LOG=build/apt.log
as_root=()
need_root() {  # as root nothing is needed; otherwise sudo
    [ "$(id -u)" -eq 0 ] && return 0
    command -v sudo >/dev/null ||
        { echo "./build.sh: installing packages needs root or sudo; as root run: $*" >&2; exit 1; }
    as_root=(sudo)
}

# apt-get with its output in build/apt.log. It waits for another package
# manager to finish, as on a fresh cloud machine that runs its own upgrades
# first: for dpkg's lock through DPkg::Lock::Timeout, for the locks of the
# package lists and the download folder, which that option does not cover,
# by trying again every 5 s, 600 s in all.
apt_get() {
    local deadline=$((SECONDS + 600)) start said=""
    mkdir -p build
    while :; do
        echo "==== $(date '+%F %T') apt-get $*" >>$APT_LOG
        start=$(wc -c <$APT_LOG)
        "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
            apt-get -o DPkg::Lock::Timeout=600 -q -y "$@" >>$APT_LOG 2>&1 && return 0
        if tail -c +$((start + 1)) $APT_LOG | grep -q '^E: Could not get lock' && [ $SECONDS -lt $deadline ]; then
            [ -n "$said" ] || echo "apt: waiting for another package manager to finish" >&2
            said=yes
            sleep 5
            continue
        fi
        echo "apt: apt-get $* failed; the end of $APT_LOG:" >&2
        tail -n 20 $APT_LOG >&2
        exit 1
    done
}

install_missing() {
    local missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    need_root apt-get install --no-install-recommends "${missing[@]}"
    echo "apt: updating the package lists (output in $APT_LOG)" >&2
    apt_get update
    echo "apt: installing ${missing[*]}" >&2
    apt_get install --no-install-recommends "${missing[@]}"
    echo "apt: $(sed -n 's/.* \([0-9]*\) newly installed.*/\1/p' $APT_LOG | tail -n 1) packages newly installed" >&2
}

configure() {  # configure PRESET [cmake options...]; its output in build/configure-PRESET.log
    local preset=$1 log=build/configure-$1.log
    shift
    mkdir -p build
    cmake --preset "$preset" "$@" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
}

# workflow PRESET: the workflow preset of that name (configure, build, test),
# both with -j from nproc. Configured first on its own, quietly, so that the
# workflow's configure step, which finds the tree configured, says only a few
# lines.
workflow() {
    configure "$1"
    CMAKE_BUILD_PARALLEL_LEVEL=$jobs CTEST_PARALLEL_LEVEL=$jobs cmake --workflow --preset "$1"
}

quiet_build() {  # quiet_build PRESET LOG [cmake --build options...]: the output only on failure
    local preset=$1 log=$2
    shift 2
    cmake --build --preset "$preset" "$@" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
}

jobs=$(nproc 2>/dev/null || echo 2)

case "${1:-}" in
run)
    shift
    install_missing "${RUN_PACKAGES[@]}"
    configure release
    quiet_build release build/release.log --target pulsegen
    exec build/release/pulsegen "$@"
    ;;
test)
    install_missing "${TEST_PACKAGES[@]}"
    workflow test
    ;;
sanitize)
    install_missing "${TEST_PACKAGES[@]}"
    workflow sanitize
    ;;
clang)
    install_missing "${TEST_PACKAGES[@]}" clang
    workflow clang
    ;;
bench)
    install_missing "${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
    shift
    configure bench
    quiet_build bench build/bench.log -j "$jobs"
    exec bench/figures.sh build/bench "$@"
    ;;
install)
    prefix=${2:-/usr/local}
    [[ $prefix == /* ]] || { echo "./build.sh install: PREFIX must be an absolute path" >&2; exit 2; }
    install_missing "${RUN_PACKAGES[@]}"
    configure release -DCMAKE_INSTALL_PREFIX="$prefix"
    quiet_build release build/release.log
    # Through sudo only where this user cannot write: the first folder of the path that exists.
    target=${DESTDIR:-}$prefix
    while [ ! -e "$target" ]; do target=$(dirname "$target"); done
    as_root=()
    [ -w "$target" ] || need_root cmake --install build/release --strip
    "${as_root[@]}" cmake --install build/release --strip
    ;;
package)
    install_missing "${PACKAGE_PACKAGES[@]}"
    # Built as Debian builds its packages: the flags of dpkg-buildflags, every hardening on.
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    configure package \
        -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
        -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
    quiet_build package build/package.log
    rm -f build/package/pulsegen_*.deb
    (cd build/package && cpack -G DEB) >>build/package.log 2>&1 || { cat build/package.log >&2; exit 1; }
    ls build/package/pulsegen_*.deb
    ;;
fuzz)
    install_missing "${FUZZ_PACKAGES[@]}"
    configure fuzz
    quiet_build fuzz build/fuzz.log -j "$jobs"
    exec tests/fuzz/run.sh build/fuzz "${2:-60}"
    ;;
cross)
    [ "${2:-}" = aarch64 ] || { echo "usage: ./build.sh cross aarch64" >&2; exit 2; }
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        # install_missing's apt-get update then fetches the arm64 package lists.
        need_root dpkg --add-architecture arm64
        echo "apt: adding the arm64 architecture to dpkg" >&2
        "${as_root[@]}" dpkg --add-architecture arm64
    fi
    install_missing "${TEST_PACKAGES[@]}" "${CROSS_PACKAGES[@]}"
    configure aarch64
    cmake --build --preset aarch64 -j "$jobs"
    # The unit tests, and the speed walks against the digest stored in the tree.
    ctest --preset aarch64 -j "$jobs"
    grep -m 1 '^speedwalk: ' build/aarch64/Testing/Temporary/LastTest.log
    ;;
mutate)
    install_missing "${TEST_PACKAGES[@]}"
    shift
    exec tests/mutations/run.sh build/mutate "${PULSEGEN_MUTATE_JOBS:-6}" "$@"
    ;;
*)
    echo "usage: ./build.sh run [ARGS] | test | sanitize | clang | bench [SECONDS] | bench soak [MINUTES] | install [PREFIX] | package | fuzz [SECONDS] | cross aarch64 | mutate [FILE...]" >&2
    exit 2
    ;;
esac

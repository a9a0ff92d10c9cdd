#!/usr/bin/env bash
# pulsegen's one entry point for building:
#   ./build.sh run [ARGS]   build pulsegen and run it on this terminal
#   ./build.sh test         build everything and run the whole test suite
#   ./build.sh sanitize     run the unit tests again under AddressSanitizer and UBSan
#   ./build.sh bench [SECONDS]  print the figures (CPU, lateness, pulse rate, key latency)
#   ./build.sh bench soak [MINUTES]  both binaries at 1000.1 for MINUTES: count, CPU, memory
#   ./build.sh install [PREFIX] build a release and install it (default /usr/local)
#   ./build.sh package      build the Debian package build/package/pulsegen_VERSION_ARCH.deb
#   ./build.sh clang        build everything with clang and run the unit tests
#   ./build.sh fuzz [SECONDS]   run every fuzz target SECONDS long (60 unless given), clang with
#                               libFuzzer, ASan and UBSan; fails on any finding
#   ./build.sh cross aarch64    cross-build, run the unit tests under qemu, and fail unless the
#                               speed walker prints the same bytes there as here
# Whatever a fresh Debian machine lacks is installed with apt-get first.
# PULSEGEN_WERROR=ON turns warnings into errors (CI sets it).
set -euo pipefail
cd "$(dirname "$0")"

RUN_PACKAGES=(g++ cmake ninja-build)
PACKAGE_PACKAGES=(g++ cmake ninja-build dpkg-dev file)
TEST_PACKAGES=(g++ cmake ninja-build pkg-config googletest libgtest-dev libgmock-dev libvterm-dev tmux
    groff-base mandoc man-db dpkg-dev file lintian)
FUZZ_PACKAGES=(clang libclang-rt-dev cmake ninja-build pkg-config libvterm-dev)
CROSS_PACKAGES=(g++-aarch64-linux-gnu qemu-user libgtest-dev:arm64 libgmock-dev:arm64 libvterm-dev:arm64)

install_missing() {
    local missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}" >&2
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >&2
}

configure() {  # configure DIR [cmake options...]
    local dir=$1
    shift
    mkdir -p build
    cmake -S . -B "$dir" -G Ninja -DPULSEGEN_WERROR="${PULSEGEN_WERROR:-OFF}" "$@" >build/configure.log 2>&1 ||
        { cat build/configure.log >&2; exit 1; }
}

jobs=$(nproc 2>/dev/null || echo 2)

# Lists of presses for the speed walker, the same on every machine: the
# straight walks up from the start value, down and back up, and down from the
# top, then random lists (a fixed seed, a generator of bash's own arithmetic)
# whose long walks cross both ranges and run into both limits.
speedwalk_input() {
    local state=20240611 line group groups count text signs=(+ -)
    next_random() { state=$(((state * 1103515245 + 12345) % 2147483648)); }
    printf '%s\n' "" "+170" "+169 +1" "-9" "-10" "+9991" "+9992" "+99999 -99999" "+10000 -10000 +170"
    for ((count = 1; count <= 9991; ++count)); do
        printf '+%d\n-%d +%d\n+9991 -%d\n' $count $count $count $count
    done
    for ((line = 0; line < 10000; ++line)); do
        next_random
        groups=$((state / 65536 % 12 + 1)) text=""
        for ((group = 0; group < groups; ++group)); do
            next_random
            local sign=${signs[state / 65536 % 2]}
            next_random
            case $((state / 65536 % 8)) in
            0) next_random; count=$((state / 65536 % 12000 + 1)) ;;  # across a range, often to a limit
            1 | 2) next_random; count=$((state / 65536 % 400 + 1)) ;; # across 18.0 and the interval roundings
            *) next_random; count=$((state / 65536 % 30 + 1)) ;;
            esac
            text+="${text:+ }$sign$count"
        done
        printf '%s\n' "$text"
    done
}

case "${1:-}" in
run)
    shift
    install_missing "${RUN_PACKAGES[@]}"
    configure build/release -DCMAKE_BUILD_TYPE=Release -DPULSEGEN_TESTS=OFF
    cmake --build build/release --target pulsegen >build/release.log 2>&1 || { cat build/release.log >&2; exit 1; }
    exec build/release/pulsegen "$@"
    ;;
test)
    install_missing "${TEST_PACKAGES[@]}"
    configure build/test
    cmake --build build/test -j "$jobs"
    ctest --test-dir build/test --output-on-failure -j "$jobs"
    ;;
sanitize)
    install_missing "${TEST_PACKAGES[@]}"
    configure build/sanitize -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
    cmake --build build/sanitize -j "$jobs"
    ctest --test-dir build/sanitize --output-on-failure -j "$jobs" -L unit
    ;;
clang)
    install_missing "${TEST_PACKAGES[@]}" clang
    configure build/clang -DCMAKE_CXX_COMPILER=clang++
    cmake --build build/clang -j "$jobs"
    ctest --test-dir build/clang --output-on-failure -j "$jobs" -L unit
    ;;
bench)
    install_missing "${TEST_PACKAGES[@]}"
    shift
    exec bench/figures.sh build/bench "$@"
    ;;
install)
    prefix=${2:-/usr/local}
    [[ $prefix == /* ]] || { echo "./build.sh install: PREFIX must be an absolute path" >&2; exit 2; }
    install_missing "${RUN_PACKAGES[@]}"
    configure build/release -DCMAKE_BUILD_TYPE=Release -DPULSEGEN_TESTS=OFF \
        -DCMAKE_INSTALL_PREFIX="$prefix"
    cmake --build build/release >build/release.log 2>&1 || { cat build/release.log >&2; exit 1; }
    # Through sudo only where this user cannot write: the first folder of the path that exists.
    target=${DESTDIR:-}$prefix
    while [ ! -e "$target" ]; do target=$(dirname "$target"); done
    sudo=""
    [ -w "$target" ] || [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo cmake --install build/release --strip
    ;;
package)
    install_missing "${PACKAGE_PACKAGES[@]}"
    # Built as Debian builds its packages: the flags of dpkg-buildflags, every hardening on.
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    configure build/package -DCMAKE_BUILD_TYPE=Release -DPULSEGEN_TESTS=OFF \
        -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
        -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
    cmake --build build/package >build/package.log 2>&1 || { cat build/package.log >&2; exit 1; }
    rm -f build/package/pulsegen_*.deb
    (cd build/package && cpack -G DEB) >>build/package.log 2>&1 || { cat build/package.log >&2; exit 1; }
    ls build/package/pulsegen_*.deb
    ;;
fuzz)
    install_missing "${FUZZ_PACKAGES[@]}"
    configure build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DPULSEGEN_FUZZ=ON -DPULSEGEN_TESTS=OFF
    cmake --build build/fuzz -j "$jobs" >build/fuzz.log 2>&1 || { cat build/fuzz.log >&2; exit 1; }
    exec tests/fuzz/run.sh build/fuzz "${2:-60}"
    ;;
cross)
    [ "${2:-}" = aarch64 ] || { echo "usage: ./build.sh cross aarch64" >&2; exit 2; }
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        # install_missing's apt-get update then fetches the arm64 package lists.
        if [ "$(id -u)" -eq 0 ]; then dpkg --add-architecture arm64; else sudo dpkg --add-architecture arm64; fi
    fi
    install_missing "${TEST_PACKAGES[@]}" "${CROSS_PACKAGES[@]}"
    configure build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
    cmake --build build/aarch64 -j "$jobs"
    ctest --test-dir build/aarch64 --output-on-failure -j "$jobs" -L unit

    # The same walks here and under qemu, compared byte for byte.
    configure build/test
    cmake --build build/test -j "$jobs" --target speedwalk
    IFS=';' read -ra emulator < <(sed -n 's/^CMAKE_CROSSCOMPILING_EMULATOR:[A-Z]*=//p' build/aarch64/CMakeCache.txt)
    walks=build/aarch64/speedwalk
    speedwalk_input >$walks.in
    build/test/tools/speedwalk/speedwalk <$walks.in >$walks.native
    "${emulator[@]}" build/aarch64/tools/speedwalk/speedwalk <$walks.in >$walks.aarch64
    if ! cmp -s $walks.native $walks.aarch64; then
        echo "speedwalk: aarch64 differs from $(uname -m) (first differences; input in $walks.in):" >&2
        diff $walks.native $walks.aarch64 | head -n 10 >&2
        exit 1
    fi
    echo "speedwalk: $(wc -l <$walks.in) lists of presses, $(sort -u $walks.native | wc -l) distinct" \
        "speeds, byte-identical on aarch64 (qemu) and $(uname -m)"
    ;;
*)
    echo "usage: ./build.sh run [ARGS] | test | sanitize | clang | bench [SECONDS] | bench soak [MINUTES] | install [PREFIX] | package | fuzz [SECONDS] | cross aarch64" >&2
    exit 2
    ;;
esac

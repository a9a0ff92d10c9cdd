#!/usr/bin/env bash
# pulsegen's one entry point for building:
#   ./build.sh run [ARGS]   build pulsegen and run it on this terminal
#   ./build.sh test         build everything and run the whole test suite
#   ./build.sh sanitize     run the unit tests again under AddressSanitizer and UBSan
#   ./build.sh bench [SECONDS]  print the figures (CPU, lateness, pulse rate, key latency)
#   ./build.sh bench soak [MINUTES]  both binaries at 1000.1 for MINUTES: count, CPU, memory
#   ./build.sh install [PREFIX] build a release and install it (default /usr/local)
#   ./build.sh package      build the Debian package build/package/pulsegen_VERSION_ARCH.deb
# Whatever a fresh Debian machine lacks is installed with apt-get first.
# PULSEGEN_WERROR=ON turns warnings into errors (CI sets it).
set -euo pipefail
cd "$(dirname "$0")"

RUN_PACKAGES=(g++ cmake ninja-build)
PACKAGE_PACKAGES=(g++ cmake ninja-build dpkg-dev file)
TEST_PACKAGES=(g++ cmake ninja-build pkg-config googletest libgtest-dev libgmock-dev libvterm-dev tmux
    groff-base mandoc man-db dpkg-dev file lintian)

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
*)
    echo "usage: ./build.sh run [ARGS] | test | sanitize | bench [SECONDS] | bench soak [MINUTES] | install [PREFIX] | package" >&2
    exit 2
    ;;
esac

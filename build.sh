#!/usr/bin/env bash
# pulsegen's one entry point for building:
#   ./build.sh run [ARGS]   build pulsegen and run it on this terminal
#   ./build.sh test         build everything and run the whole test suite
#   ./build.sh sanitize     run the unit tests again under AddressSanitizer and UBSan
#   ./build.sh bench [SECONDS]  print the figures (CPU, pulse rate, key latency)
#   ./build.sh fuzz [SECONDS]   run every fuzz target SECONDS long (60 unless given), clang with
#                               libFuzzer, ASan and UBSan; fails on any finding
# Whatever a fresh Debian machine lacks is installed with apt-get first.
# PULSEGEN_WERROR=ON turns warnings into errors (CI sets it).
set -euo pipefail
cd "$(dirname "$0")"

RUN_PACKAGES=(g++ cmake ninja-build)
TEST_PACKAGES=(g++ cmake ninja-build pkg-config googletest libgtest-dev libgmock-dev libvterm-dev tmux)
FUZZ_PACKAGES=(clang libclang-rt-dev cmake ninja-build pkg-config libvterm-dev)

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
fuzz)
    install_missing "${FUZZ_PACKAGES[@]}"
    configure build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DPULSEGEN_FUZZ=ON -DPULSEGEN_TESTS=OFF
    cmake --build build/fuzz -j "$jobs" >build/fuzz.log 2>&1 || { cat build/fuzz.log >&2; exit 1; }
    exec tests/fuzz/run.sh build/fuzz "${2:-60}"
    ;;
*)
    echo "usage: ./build.sh run [ARGS] | test | sanitize | bench | fuzz [SECONDS]" >&2
    exit 2
    ;;
esac

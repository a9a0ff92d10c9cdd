#!/bin/sh
# Prints where --jack places its clicks and what it costs, for both binaries,
# through a JACK server of the benchmark's own (jackd2's dummy backend at
# 48 kHz, 1024-frame periods, under a name of its own) and the tests'
# recorder: the error of each interval between clicks against the tick grid
# at 1.0 and at 1000.1 over SECONDS (median, p99, max, in frames), beside a
# client that places each click at the frame the grid gives inside its own
# callback (the floor); then CPU and wake-ups a second at 1.0 and at 1000.1
# with --jack and without, CPU_SECONDS each. Needs jackd2.
#
# Usage: bench/jack.sh [BUILD_DIR [SECONDS [CPU_SECONDS]]]
#        bench/jack.sh BUILD_DIR soak [MINUTES]: both binaries at 1.0 for
#        MINUTES (10 by default), each click's distance from the grid
#   BUILD_DIR defaults to build-bench next to this folder (configured and built
#   here, as a release build); SECONDS 60 and CPU_SECONDS 10 by default.
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$source_dir/build-bench}
seconds=${2:-60}
cpu_seconds=${3:-10}

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build_dir" --target pulsegen pulsegen_b jack_probe jack_floor jack_recorder >/dev/null

echo "$(uname -srm), $(nproc) processors"
for binary in pulsegen pulsegen_b; do
    if [ "$seconds" = soak ]; then
        "$build_dir/bench/jack_probe" "$build_dir/$binary" "$build_dir/bench/jack_floor" soak "${3:-10}"
    else
        "$build_dir/bench/jack_probe" "$build_dir/$binary" "$build_dir/bench/jack_floor" "$seconds" "$cpu_seconds"
    fi
done

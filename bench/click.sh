#!/bin/sh
# Prints what --click sounds like and what it costs, for both binaries, into
# a PulseAudio server of the benchmark's own (a null sink at 48 kHz, one
# channel, in a temporary folder; parec records its monitor): at 1.0 over
# SECONDS, the error of each interval between clicks against 18 ticks
# (median, p99, max) beside a loop that plays a click after a relative sleep,
# and L; then CPU and wake-ups a second at 1.0 and at 1000.1 with --click and
# without, CPU_SECONDS each. Needs pulseaudio, pulseaudio-utils and
# libasound2-plugins.
#
# Usage: bench/click.sh [BUILD_DIR [SECONDS [CPU_SECONDS]]]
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
cmake --build "$build_dir" --target pulsegen pulsegen_b click_probe click_sleep_loop >/dev/null

echo "$(uname -srm), $(nproc) processors"
for binary in pulsegen pulsegen_b; do
    "$build_dir/bench/click_probe" "$build_dir/$binary" "$build_dir/bench/click_sleep_loop" \
        "$seconds" "$cpu_seconds"
done

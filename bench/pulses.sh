#!/bin/sh
# Prints what --pulses costs and how promptly its lines arrive, for both
# binaries on a pseudo-terminal: CPU and wake-ups at 1.0 and at 1000.1 with
# and without the option (the FIFO read by cat >/dev/null), then, with the
# FIFO read by the probe itself, the lines a second at 1000.1 and each line's
# lateness after the start of its tick.
#
# Usage: bench/pulses.sh [BUILD_DIR [SECONDS]]
#   BUILD_DIR defaults to build-bench next to this folder (configured and built
#   here, as a release build); SECONDS per measured stretch, 10 by default.
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$source_dir/build-bench}
seconds=${2:-10}

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build_dir" --target pulsegen pulsegen_b pulses_probe >/dev/null

echo "$(uname -srm), $(nproc) processors; ${seconds} s per stretch"
for binary in pulsegen pulsegen_b; do
    "$build_dir/bench/pulses_probe" "$build_dir/$binary" "$seconds"
done

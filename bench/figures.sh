#!/bin/sh
# Prints the cost and the timing of both binaries on a pseudo-terminal: CPU
# and bytes to the terminal at speed 1.0, the pulse rate and CPU at 1000.1,
# and how long a speed key takes to reach the screen.
#
# Usage: bench/figures.sh [BUILD_DIR [SECONDS]]
#   BUILD_DIR defaults to build-bench next to this folder (configured and built
#   here, as a release build); SECONDS per measured stretch, 10 by default.
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$source_dir/build-bench}
seconds=${2:-10}

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build_dir" --target pulsegen pulsegen_b pty_probe >/dev/null

echo "$(uname -srm), $(nproc) processors; ${seconds} s per stretch"
for binary in pulsegen pulsegen_b; do
    "$build_dir/bench/pty_probe" "$build_dir/$binary" "$seconds"
done
"$source_dir/bench/pulses.sh" "$build_dir" "$seconds"

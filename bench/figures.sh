#!/bin/sh
# Prints the figures of both binaries on a pseudo-terminal, in one run: CPU
# and bytes to the terminal at speed 1.0; pulse lateness after the tick's
# start at 1.0, 18.0 and 1000.1; pulses against the ideal count; how long a
# speed key takes to reach the screen; peak memory. Beside them: the floors
# of this machine's pty (a program that only echoes a key, one that only
# draws each tick edge) and two usual designs (a loop that sleeps a relative
# second per pulse: its drift; a loop that polls the clock and redraws on
# every pass: its CPU); what the wait between pulses costs at 0.1, 1.0 and
# 1000.1, with and without --pulses (wake-ups, writes, bytes and system calls
# a second, CPU), beside a loop that wakes at every tick edge and one that
# sleeps until the next pulse is due; then CPU and bytes at speed 1.0 on
# terminals of many sizes from 1x1 to 500x200; what --pulses costs; where
# --jack places its clicks beside a client that places them at the grid's
# frames, and what it costs (bench/jack.sh, with jackd2). Last, it
# draws each pulse's lateness over the run at 1.0 and 1000.1 and the naive
# loop's drift into BUILD_DIR/lateness.png (with gnuplot, when installed).
# Then bench/lean.sh: what the binaries weigh beside a small C program of the
# same job (libraries, start, memory over 60 s, CPU at 1.0 and 1000.1).
#
# Usage: bench/figures.sh [BUILD_DIR [SECONDS]]
#        bench/figures.sh BUILD_DIR soak [MINUTES]
#   BUILD_DIR defaults to build-bench next to this folder (configured and built
#   here, as a release build); SECONDS per measured stretch, 10 by default.
#   soak: both binaries at once at 1000.1 for MINUTES (10 by default): pulses
#   against the ideal count, lateness, CPU and peak memory over the whole run.
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$source_dir/build-bench}

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build_dir" --target pulsegen pulsegen_b pty_probe window_idle wake_probe >/dev/null
probe=$build_dir/bench/pty_probe

if [ "${2:-}" = soak ]; then
    minutes=${3:-10}
    echo "$(uname -srm), $(nproc) processors; soak of ${minutes} min, both binaries at once"
    pids=""
    for binary in pulsegen pulsegen_b; do
        "$probe" soak "$build_dir/$binary" "$minutes" >"$build_dir/soak.$binary.txt" &
        pids="$pids $!"
    done
    status=0
    for pid in $pids; do
        wait "$pid" || status=1
    done
    cat "$build_dir/soak.pulsegen.txt" "$build_dir/soak.pulsegen_b.txt"
    exit $status
fi

seconds=${2:-10}
data=$build_dir/lateness  # what the figure is drawn from
mkdir -p "$data"
echo "$(uname -srm), $(nproc) processors; ${seconds} s per stretch"
"$probe" tick-floor "$build_dir/bench/tick_floor" "$seconds" "$data/tick_floor.dat"
for binary in pulsegen pulsegen_b; do
    "$probe" program "$build_dir/$binary" "$seconds" "$build_dir/bench/pty_echo" "$data/$binary"
done
"$probe" sleep-loop "$build_dir/bench/sleep_loop" "$seconds" "$data/sleep_loop.dat"
"$probe" poll-loop "$build_dir/bench/poll_loop" "$seconds"
"$build_dir/bench/wake_probe" "$seconds" "$build_dir/bench/pulse_loop" "$build_dir/pulsegen" "$build_dir/pulsegen_b"
for binary in pulsegen pulsegen_b; do
    "$build_dir/bench/window_idle" "$build_dir/$binary" "$seconds"
done
"$source_dir/bench/pulses.sh" "$build_dir" "$seconds"
"$source_dir/bench/jack.sh" "$build_dir" "$seconds" "$seconds"
"$source_dir/bench/lean.sh" "$build_dir"

figure=$(cd "$build_dir" && pwd)/lateness.png
if command -v gnuplot >/dev/null 2>&1; then
    gnuplot -e "data='$data'; figure='$figure'; seconds=$seconds" "$source_dir/bench/lateness.gnuplot"
    echo "lateness figure: $figure"
else
    echo "lateness figure: not drawn, gnuplot is missing (Debian: gnuplot-nox); its data is in $data"
fi

#!/bin/sh
# Prints the figures of both binaries, each benchmark run once a round in
# ROUNDS interleaved rounds (round r runs every one, then round r+1 begins),
# and then each figure as min/median/max over the rounds, with the date. A
# ratio is taken within a round (both sides measured at once, or one right
# after the other) and then given as min/median/max of those. Each round:
# the floors of this machine's pty (a program that only draws each tick
# edge, one that only echoes a key); each binary on a pseudo-terminal (CPU
# and bytes to the terminal at 1.0, pulse lateness after the tick's start at
# 1.0, 18.0 and 1000.1, pulses against the ideal count, how long a speed key
# takes to reach the screen, peak memory); two usual designs (a loop that
# sleeps a relative second per pulse: its drift; a loop that polls the clock
# and redraws on every pass: its CPU); what the wait between pulses costs at
# 0.1, 1.0 and 1000.1, with and without --pulses, beside a loop that wakes at
# every tick edge and one that sleeps until the next pulse is due; CPU and
# bytes at 1.0 on terminals of many sizes from 1x1 to 500x200;
# bench/pulses.sh (what --pulses costs), bench/control.sh at 1000.1 and at
# 1.0 (a flood through --control), bench/click.sh (what --click sounds like
# and costs), bench/jack.sh (where --jack places its clicks beside a client
# that places them at the grid's frames, and what it costs, with jackd2) and
# bench/lean.sh (the weight beside a small C program), each
# with one round's worth. The load average at each round's start and end is
# printed beside the figures: the machine may be shared. Last, it draws each
# pulse's lateness over the last round's run at 1.0 and 1000.1 and the naive
# loop's drift into BUILD_DIR/lateness.png (with gnuplot, when installed).
# Each round's own output stays in BUILD_DIR/rounds/ROUND/; the summary
# (bench/rounds.awk over those) also goes to BUILD_DIR/figures.txt.
#
# Usage: bench/figures.sh [BUILD_DIR [SECONDS [ROUNDS]]]
#        bench/figures.sh BUILD_DIR soak [MINUTES]
#   BUILD_DIR defaults to build-bench next to this folder (configured and built
#   here, as a release build); SECONDS per measured stretch, 10 by default
#   (the clicks are heard for twice as long); ROUNDS, 5 by default.
#   soak: both binaries at once at 1000.1 for MINUTES (10 by default): pulses
#   against the ideal count, lateness, CPU and peak memory over the whole run.
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$source_dir/build-bench}

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build_dir" --target pulsegen pulsegen_b pty_probe window_idle wake_probe pulses_probe \
    click_probe click_sleep_loop due_tick lean_probe >/dev/null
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
rounds=${3:-5}
case "$seconds$rounds" in *[!0-9]*) echo "usage: $0 [BUILD_DIR [SECONDS [ROUNDS]]]" >&2; exit 2 ;; esac
[ "$seconds" -ge 1 ] && [ "$rounds" -ge 1 ] || { echo "$0: SECONDS and ROUNDS must be 1 or more" >&2; exit 2; }
rounds_dir=$build_dir/rounds
rm -rf "$rounds_dir"
# Every benchmark, in the order of each round: NAME (its file in the
# round's folder) and what it runs; $dir is the round's folder.
benchmarks="tick_floor pulsegen pulsegen_b sleep_loop poll_loop wait window_pulsegen window_pulsegen_b
    pulses control_1000.1 control_1.0 click jack lean"
run_benchmark() {
    case $1 in
    tick_floor) "$probe" tick-floor "$build_dir/bench/tick_floor" "$seconds" "$dir/lateness/tick_floor.dat" ;;
    pulsegen | pulsegen_b)
        "$probe" program "$build_dir/$1" "$seconds" "$build_dir/bench/pty_echo" "$dir/lateness/$1" ;;
    sleep_loop) "$probe" sleep-loop "$build_dir/bench/sleep_loop" "$seconds" "$dir/lateness/sleep_loop.dat" ;;
    poll_loop) "$probe" poll-loop "$build_dir/bench/poll_loop" "$seconds" ;;
    wait) "$build_dir/bench/wake_probe" "$seconds" "$build_dir/bench/pulse_loop" "$build_dir/pulsegen" \
        "$build_dir/pulsegen_b" ;;
    window_pulsegen | window_pulsegen_b) "$build_dir/bench/window_idle" "$build_dir/${1#window_}" "$seconds" ;;
    pulses) "$source_dir/bench/pulses.sh" "$build_dir" "$seconds" ;;
    control_*) "$source_dir/bench/control.sh" "$build_dir" "$(((seconds + 1) / 2))" "${1#control_}" ;;
    click) "$source_dir/bench/click.sh" "$build_dir" "$((seconds * 2))" "$(((seconds + 1) / 2))" ;;
    jack) "$source_dir/bench/jack.sh" "$build_dir" "$seconds" "$seconds" ;;
    lean) "$source_dir/bench/lean.sh" "$build_dir" 1 "$seconds" "$((seconds * 3))" ;;
    esac
}
load() { cut -d' ' -f1-3 /proc/loadavg; }

first_day=$(date -u +%F)
started=$(date -u +%H:%M)
failed=""
round=1
while [ "$round" -le "$rounds" ]; do
    dir=$rounds_dir/$round
    mkdir -p "$dir/lateness"
    echo "round $round of $rounds from $(date -u +%T) UTC, load average $(load)" >&2
    echo "load average (1, 5 and 15 min) at the round's start: $(load)" >"$dir/load.txt"
    for name in $benchmarks; do
        if ! run_benchmark "$name" >"$dir/$name.txt" 2>&1; then
            echo "  $name failed in round $round; its output: $dir/$name.txt" >&2
            failed="$failed $round:$name"
        fi
    done
    echo "load average (1, 5 and 15 min) at the round's end: $(load)" >>"$dir/load.txt"
    round=$((round + 1))
done

last_day=$(date -u +%F)
{
    days=$first_day
    [ "$last_day" = "$first_day" ] || days="$first_day to $last_day"
    echo "$days, $started to $(date -u +%H:%M) UTC; $(uname -srm), $(nproc) processors; $rounds rounds of"
    echo "every benchmark, ${seconds} s per stretch. Each number that differs between the rounds is"
    echo "min/median/max over them; a ratio is taken within each round. A line that not every round"
    echo "printed says in how many it came."
    for name in load $benchmarks; do
        echo "==== $name"
        files=""
        round=1
        while [ "$round" -le "$rounds" ]; do
            files="$files $rounds_dir/$round/$name.txt"
            round=$((round + 1))
        done
        # shellcheck disable=SC2086 # the list of files is split on purpose
        awk -f "$source_dir/bench/rounds.awk" $files
    done
} | tee "$build_dir/figures.txt"

data=$rounds_dir/$rounds/lateness  # what the figure is drawn from: the last round
figure=$(cd "$build_dir" && pwd)/lateness.png
if command -v gnuplot >/dev/null 2>&1; then
    gnuplot -e "data='$data'; figure='$figure'; seconds=$seconds" "$source_dir/bench/lateness.gnuplot"
    echo "lateness figure (the last round): $figure"
else
    echo "lateness figure: not drawn, gnuplot is missing (Debian: gnuplot-nox); its data is in $data"
fi
if [ -n "$failed" ]; then
    echo "failed (round:benchmark):$failed" >&2
    exit 1
fi

#!/usr/bin/env bash
# What a flood through --control costs: each binary at RATE (1000.1 unless
# given) on a terminal of script(1)'s, first with a FIFO that nobody writes
# to, then with `yes + | tr -d '\n'` writing into it for SECONDS (5 unless
# given). Prints, for each run, the CPU time (the scheduler's, to the
# nanosecond, from /proc/PID/schedstat) and the voluntary context
# switches a second, and the fewest and most pulses of a whole tick in the
# stream (56 at 1000.1 when no tick lost its pulses).
#   bench/control.sh [BUILD_DIR] [SECONDS] [RATE]
set -euo pipefail
build=${1:-build/test}
seconds=${2:-5}
rate=${3:-1000.1}
work=$(mktemp -d /tmp/pulsegen_control_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/keys"

cpu_ns() { awk '{ print $1 }' "/proc/$1/schedstat"; }
switches() { awk '/^voluntary_ctxt_switches/ { print $2 }' "/proc/$1/status"; }

run() {  # BINARY FLOOD(yes|no)
    local binary=$1 flood=$2 pid writer=""
    rm -f "$work/pulses" "$work/pid"
    script -qfc "sh -c 'echo \$\$ >$work/pid; exec $binary --speed=$rate --control=$work/keys --pulses=$work/pulses'" \
        /dev/null >/dev/null 2>&1 &
    local script_pid=$!
    while [ ! -s "$work/pid" ]; do sleep 0.05; done
    pid=$(cat "$work/pid")
    sleep 1
    if [ "$flood" = yes ]; then
        (yes + | tr -d '\n' >"$work/keys") 2>/dev/null &
        writer=$!
        sleep 0.5
    fi
    local cpu0 switches0 cpu1 switches1
    cpu0=$(cpu_ns "$pid")
    switches0=$(switches "$pid")
    sleep "$seconds"
    cpu1=$(cpu_ns "$pid")
    switches1=$(switches "$pid")
    kill -TERM "$pid"
    wait "$script_pid" 2>/dev/null || true
    # With no reader left, the writer ends on its next write (SIGPIPE).
    if [ -n "$writer" ]; then wait "$writer" 2>/dev/null || true; fi
    # Whole ticks: the first and the last may be cut short.
    local spread
    spread=$(awk '{ n[$2]++ } END { for (t in n) print t, n[t] }' "$work/pulses" | sort -n |
        sed '1d;$d' | awk 'NR == 1 { lo = hi = $2 } { if ($2 < lo) lo = $2; if ($2 > hi) hi = $2 }
                          END { printf "%d to %d", lo, hi }')
    awk -v name="$(basename "$binary")" -v flood="$flood" -v cpu=$((cpu1 - cpu0)) \
        -v sw=$((switches1 - switches0)) -v s="$seconds" -v spread="$spread" \
        'BEGIN { printf "%-10s flood %-3s  CPU %6.3f %% of a core  %6.1f wake-ups/s  pulses a tick %s\n",
                 name, flood, 100 * cpu / 1e9 / s, sw / s, spread }'
}

echo "--speed=$rate --control=FIFO --pulses=FILE, $seconds s each:"
for binary in "$build/pulsegen" "$build/pulsegen_b"; do
    run "$binary" no
    run "$binary" yes
done

#!/bin/sh
# What the two binaries weigh beside due_tick (bench/due_tick.c), a small C
# program that draws the same two status rows, sleeps until each tick at
# which a pulse falls due and draws once a tick: the libraries each needs at
# run time, how soon the first status reaches the pty after the exec, peak
# memory and CPU at 1.0 over MEMORY_SECONDS, and CPU at 1000.1. Each figure
# is min / median / max over ROUNDS rounds, with each binary's ratio to
# due_tick within a round. The start rounds (four times ROUNDS, one start at
# a time) come first; then ROUNDS copies of each subject at rest at 1.0, all
# at once, for memory and CPU at 1.0, and beside them the rounds at 1000.1
# one after the other, every subject of a round at once. A round's subjects
# share one processor and take turns on it (bench/lean_probe.cpp says how).
# bench/figures.sh runs this in each of its rounds, with one round of its own.
#
# Usage: bench/lean.sh BUILD_DIR [ROUNDS [CPU_SECONDS [MEMORY_SECONDS [PROGRAM...]]]]
#   5 rounds, 10 s of CPU a round, 60 s of memory unless given; BUILD_DIR is
#   a configured build folder (bench/figures.sh makes a release build). Each
#   PROGRAM, another build of pulsegen, is measured in the same rounds.
set -eu
build_dir=$1
rounds=${2:-5}
cpu_seconds=${3:-10}
memory_seconds=${4:-60}
shift $(($# < 4 ? $# : 4))

cmake --build "$build_dir" --target pulsegen pulsegen_b due_tick lean_probe >/dev/null
reference=$build_dir/bench/due_tick
probe=$build_dir/bench/lean_probe

echo "Libraries at run time (ldd), and what is imported from other than libc:"
for binary in "$reference" "$build_dir/pulsegen" "$build_dir/pulsegen_b" "$@"; do
    libraries=$(ldd "$binary" | awk '$1 !~ /^linux-vdso/ { print $1 }' | sed 's|.*/||' | tr '\n' ' ')
    others=$(objdump -T "$binary" | awk '/\*UND\*/ && $0 !~ /GLIBC_/ && $NF !~ /^_ITM_|^__gmon_start__$/ { print $NF }' |
        tr '\n' ' ')
    printf '  %-17s %s%s\n' "$(basename "$binary")" "$libraries" "${others:+ imports: $others}"
done
"$probe" start $((rounds * 4)) "$reference" "$build_dir/pulsegen" "$build_dir/pulsegen_b" "$@"
"$probe" run "$rounds" "$cpu_seconds" "$memory_seconds" "$reference" "$build_dir/pulsegen" "$build_dir/pulsegen_b" "$@"

#!/usr/bin/env bash
# Runs every fuzz target of a build for SECONDS each, several at once, from
# its seeds in tests/fuzz/corpus/<name>/ (and tests/fuzz/<name>.dict when
# there is one), and fails on any finding.
#   tests/fuzz/run.sh BUILD_DIR SECONDS
# What the runs find new is kept in BUILD_DIR/fuzz-corpus/<name>/ for the next
# run, never in the tree; a finding goes to BUILD_DIR/fuzz-findings/, and
# BUILD_DIR/fuzz-logs/<name>.log holds each run's output.
set -uo pipefail
build=$(cd "$1" && pwd)
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
mkdir -p "$build/fuzz-logs" "$build/fuzz-findings"

targets=()
for binary in "$build"/tests/fuzz/fuzz_*; do
    [ -x "$binary" ] && targets+=("$(basename "$binary" | sed 's/^fuzz_//')")
done
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $build" >&2; exit 1; }

run_target() {  # run_target NAME: its exit status goes to fuzz-logs/NAME.status
    local name=$1 options=()
    mkdir -p "$build/fuzz-corpus/$name"
    [ -f "$here/$name.dict" ] && options+=(-dict="$here/$name.dict")
    "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/fuzz-findings/$name-" "${options[@]}" \
        "$build/fuzz-corpus/$name" "$here/corpus/$name" >"$build/fuzz-logs/$name.log" 2>&1
    echo $? >"$build/fuzz-logs/$name.status"
}

echo "fuzzing ${targets[*]} for ${seconds} s each, $jobs at a time" >&2
for name in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
    run_target "$name" &
done
wait

failed=0
for name in "${targets[@]}"; do
    log="$build/fuzz-logs/$name.log"
    status=$(cat "$build/fuzz-logs/$name.status")
    # libFuzzer's last progress line: "#RUNS DONE cov: N ft: N corp: N/SIZE ... exec/s: N ..."
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1)
    if [ "$status" -eq 0 ] && [ -n "$done_line" ]; then
        read -r runs cov corpus speed < <(echo "$done_line" |
            sed -E 's/^#([0-9]+).* cov: ([0-9]+).* corp: ([0-9]+).* exec\/s: ([0-9]+).*/\1 \2 \3 \4/')
        printf '%-12s cov %5s  corpus %5s  exec/s %8s  runs %10s\n' "$name" "$cov" "$corpus" "$speed" "$runs"
    else
        failed=1
        echo "== $name: finding (exit status $status); the end of $log:" >&2
        tail -n 40 "$log" >&2
    fi
done
exit $failed

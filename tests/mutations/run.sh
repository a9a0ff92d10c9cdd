#!/usr/bin/env bash
# Plants the faults of the tables beside this script one at a time, in a
# copy of the tree, and says of each whether the tests noticed it:
#   tests/mutations/run.sh WORK JOBS [FILE...]
# WORK is the folder of the copy and its build (./build.sh mutate uses
# build/mutate); JOBS the -j of the build and of ctest. A FILE is a source
# file (src/platform/posix/click.cpp) or a table (tests/mutations/posix/click.txt);
# without one, every table is run.
#
# A table holds the faults of one source file, named on its first line
# ("source: src/platform/posix/click.cpp"). Each fault is a few lines,
# the first starting it:
#   fault:   what the fault does (one line)
#   notice:  what a test must notice
#   after:   (optional) one line of the source, exactly: the find text is
#            looked for from there on, where the same line comes more than once
#   find:    one line of the source, exactly (spaces at either end left out)
#   replace: what takes its place (nothing: the text is left out)
#   tests:   a ctest regex of the tests to run (without it, the whole suite);
#            before the first fault, the table's own default
# Lines starting with # and empty lines are skipped.
#
# Each fault is built and its tests run (ctest --stop-on-failure): a test
# that fails, or is stopped by its time limit, has caught it. A fault whose
# text is no longer in the source exactly once is "stale": the source has
# moved on and the table entry wants mending; one whose source does not
# build is "does not build". Neither counts as caught. The work tree is
# never written: the copy is, and each planted file is put back there after
# its fault, and at once on Ctrl-C. The results also go to WORK/results.txt,
# each build's and each test run's output to WORK/logs/.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/tests/mutations
[ $# -ge 2 ] || { echo "usage: $0 WORK JOBS [FILE...]" >&2; exit 2; }
work=$1 jobs=$2
shift 2
mkdir -p "$work/logs"
work=$(cd "$work" && pwd)
tree=$work/tree
build=$tree/build/test
results=$work/results.txt

# One run at a time in WORK: the copy is shared.
exec 9>"$work/lock"
flock -n 9 || { echo "mutate: another run holds $work" >&2; exit 1; }

# ---- The tables -----------------------------------------------------------------

table_source() { sed -n '1s/^source:[[:space:]]*//p' "$1"; }

tables=()
if [ $# -eq 0 ]; then
    while IFS= read -r table; do tables+=("$table"); done < <(find "$here" -name '*.txt' | sort)
else
    for wanted in "$@"; do
        found=""
        case $wanted in
        *.txt) [ -f "$wanted" ] && found=$(cd "$(dirname "$wanted")" && pwd)/$(basename "$wanted") ;;
        *)
            wanted=${wanted#"$root"/}
            wanted=${wanted#./}
            while IFS= read -r table; do
                [ "$(table_source "$table")" = "$wanted" ] && found=$table
            done < <(find "$here" -name '*.txt' | sort)
            ;;
        esac
        [ -n "$found" ] || { echo "mutate: no table for $wanted" >&2; exit 2; }
        tables+=("$found")
    done
fi

# ---- The copy -------------------------------------------------------------------

# Files that differ from the work tree's are copied again; the others keep
# their times, so that the build stays incremental from one run to the next.
sync_tree() {
    mkdir -p "$tree"
    (cd "$root" && git ls-files -co --exclude-standard) | while IFS= read -r file; do
        [ -f "$root/$file" ] || continue
        if ! cmp -s "$root/$file" "$tree/$file"; then
            mkdir -p "$(dirname "$tree/$file")"
            cp "$root/$file" "$tree/$file"
        fi
    done
}

planted=""  # the file of the copy that holds a fault just now
put_back() {
    # A plain copy, with a new time, so that the next build compiles it again.
    [ -n "$planted" ] && cp "$root/$planted" "$tree/$planted"
    planted=""
}
trap 'put_back; echo; echo "mutate: stopped; the copy is whole again" >&2; exit 130' INT TERM
trap put_back EXIT

echo "mutate: copying the tree to $tree"
sync_tree
if [ ! -f "$build/build.ninja" ]; then
    (cd "$tree" && cmake --preset test) >"$work/logs/configure.log" 2>&1 ||
        { cat "$work/logs/configure.log" >&2; exit 1; }
fi
echo "mutate: building the copy as it is"
cmake --build "$build" -j "$jobs" >"$work/logs/build.log" 2>&1 ||
    { tail -n 30 "$work/logs/build.log" >&2; echo "mutate: the tree does not build as it is" >&2; exit 1; }

# ---- One fault ------------------------------------------------------------------

# count_in FILE TEXT [AFTER]: how often TEXT is in FILE (after AFTER, which must be there once).
count_in() {
    FIND=$2 AFTER=${3:-} perl -0777 -ne '
        if (length $ENV{AFTER}) {
            my $n = () = /\Q$ENV{AFTER}\E/g;
            if ($n != 1) { print "after:$n"; exit }
            s/^.*?\Q$ENV{AFTER}\E//s;
            print /\Q$ENV{FIND}\E/ ? 1 : 0;
            exit;
        }
        $n = () = /\Q$ENV{FIND}\E/g; print $n' "$1"
}

# run_fault SOURCE NUMBER: sets outcome to caught, NOT CAUGHT, stale or "does not build".
run_fault() {
    local source=$1 number=$2 log=$work/logs/$(basename "$source" .cpp)-$2
    local times
    times=$(count_in "$root/$source" "$find" "$after")
    if [ "$times" != 1 ]; then
        case $times in
        after:*) outcome="stale (the after: text is there ${times#after:} times)" ;;
        *) outcome="stale (the text is there $times times)" ;;
        esac
        return
    fi
    planted=$source
    FIND=$find REPLACE=$replace AFTER=$after perl -0777 -pi -e '
        my $at = length $ENV{AFTER} ? index($_, $ENV{AFTER}) + length $ENV{AFTER} : 0;
        my $from = index($_, $ENV{FIND}, $at);
        substr($_, $from, length $ENV{FIND}) = $ENV{REPLACE};' "$tree/$source"
    if ! cmake --build "$build" -j "$jobs" >"$log.build.log" 2>&1; then
        put_back
        outcome="does not build"
        return
    fi
    local selection=()
    [ -n "$tests" ] && selection=(-R "$tests")
    ctest --test-dir "$build" -j "$jobs" --stop-on-failure --output-on-failure "${selection[@]}" \
        >"$log.test.log" 2>&1
    local status=$?
    put_back
    if grep -q '^No tests were found' "$log.test.log"; then
        outcome="stale (no test matches \"$tests\")"
    elif [ $status -ne 0 ]; then
        outcome="caught by $(sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\).*/\1/p' "$log.test.log" | head -n 1)"
    else
        outcome="NOT CAUGHT"
    fi
}

# ---- Every table ----------------------------------------------------------------

: >"$results"
summary=()
for table in "${tables[@]}"; do
    source=$(table_source "$table")
    [ -n "$source" ] && [ -f "$root/$source" ] ||
        { echo "mutate: $table names no source file on its first line" >&2; exit 2; }
    echo "== $source" | tee -a "$results"
    number=0 caught=0 missed=() stale=0 broken=0
    table_tests="" fault="" notice="" after="" find="" replace="" tests="" have_find=""
    finish_entry() {
        [ -n "$fault" ] || return 0
        number=$((number + 1))
        if [ -z "$have_find" ]; then
            echo "mutate: $table: \"$fault\" has no find: line" >&2
            exit 2
        fi
        local started=$SECONDS
        run_fault "$source" "$number"
        local shown=${outcome%% *}
        [ "$shown" = NOT ] && shown="NOT CAUGHT"
        printf '%3d %-14s %s  [%d s]\n' "$number" "$shown" "$fault" $((SECONDS - started)) |
            tee -a "$results"
        case $outcome in
        caught*) caught=$((caught + 1)); echo "      ${outcome#caught }" >>"$results" ;;
        NOT*) missed+=("$number: $fault (a test must notice: $notice)") ;;
        stale*) stale=$((stale + 1)); echo "      $outcome" | tee -a "$results" ;;
        *) broken=$((broken + 1)) ;;
        esac
        fault="" notice="" after="" find="" replace="" tests=$table_tests have_find=""
    }
    # Read whole before the first fault runs: the table may be edited meanwhile.
    mapfile -t table_lines <"$table"
    for line in "${table_lines[@]}"; do
        case $line in
        source:* | '#'* | '') continue ;;
        fault:*) finish_entry; fault=$(echo "${line#fault:}" | sed 's/^[[:space:]]*//') ;;
        notice:*) notice=$(echo "${line#notice:}" | sed 's/^[[:space:]]*//') ;;
        after:*) after=$(echo "${line#after:}" | sed 's/^[[:space:]]*//; s/[[:space:]]*$//') ;;
        find:*) find=$(echo "${line#find:}" | sed 's/^[[:space:]]*//; s/[[:space:]]*$//'); have_find=yes ;;
        replace:*) replace=$(echo "${line#replace:}" | sed 's/^[[:space:]]*//; s/[[:space:]]*$//') ;;
        tests:*)
            tests=$(echo "${line#tests:}" | sed 's/^[[:space:]]*//; s/[[:space:]]*$//')
            [ -n "$fault" ] || table_tests=$tests
            ;;
        *) echo "mutate: $table: a line of no kind: $line" >&2; exit 2 ;;
        esac
    done
    finish_entry
    line="$source: $caught of $((number - stale - broken)) caught"
    [ $stale -gt 0 ] && line+=", $stale stale"
    [ $broken -gt 0 ] && line+=", $broken that do not build"
    summary+=("$line")
    for entry in "${missed[@]}"; do summary+=("    not caught: $entry"); done
done

echo | tee -a "$results"
printf '%s\n' "${summary[@]}" | tee -a "$results"

#!/usr/bin/env bash
# Prints what `./build.sh run` and `./build.sh test` cost on a fresh Debian 12
# (bookworm): the packages newly installed, the download ("Need to get"), the
# disk that apt says the packages take ("After this operation"), and the wall
# time of the whole command, split into apt (the lists and the install), the
# build and, for test, the tests.
#
# It makes a fresh Debian 12 with debootstrap in WORK/base, with the package
# sources of a newly installed machine (bookworm, bookworm-updates,
# bookworm-security), and puts a clean clone of this repository's HEAD into
# its /root/pulsegen. Each command then runs as root in a fresh copy of that
# root, in a chroot of its own mount and PID namespaces (/proc, /sys and /dev
# mounted there; when it ends, every process it left ends and its mounts go):
# `./build.sh run --version` (which installs, builds and prints the version)
# and `./build.sh test`. apt fetches from MIRROR. The test suite's result is
# printed beside the figures: a test that fails in the chroot does not change
# the install and build figures, which are timed apart from the tests.
#
# Usage, as root on a Linux machine that reaches a Debian mirror:
#   bench/install.sh [WORK]
#     WORK      the folder for the roots and the logs; a new one in /var/tmp
#               unless given. The roots are removed at the end unless KEEP=1;
#               the logs stay.
#   Settings from the environment:
#     MIRROR    the Debian mirror (default http://deb.debian.org/debian)
#     SECURITY  the security mirror (default http://deb.debian.org/debian-security)
#     VARIANT   debootstrap's variant: empty for its default (the required
#               and important packages, as a minimal installed system), or
#               minbase (only the required ones)
#     JOBS      how many processors the commands may use, the first JOBS of
#               those this script may use (taskset; build.sh and ninja take
#               nproc's count); default all
#     COMMANDS  the commands to measure (default "run test")
# debootstrap is installed with apt-get if it is missing.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
mirror=${MIRROR:-http://deb.debian.org/debian}
security=${SECURITY:-http://deb.debian.org/debian-security}
variant=${VARIANT:-}
jobs=${JOBS:-$(nproc)}
# The first $jobs of the processors this process may run on.
cpus=$(taskset -pc $$ | sed 's/.*: //' | tr , '\n' |
    awk -F- -v want="$jobs" '{ for (c = $1; c <= ($2 == "" ? $1 : $2) && n < want; c++) list = list (n++ ? "," : "") c }
                            END { print list }')
commands=${COMMANDS:-run test}

[ "$(id -u)" -eq 0 ] || { echo "bench/install.sh: run it as root (debootstrap and chroot need it)" >&2; exit 1; }
command -v debootstrap >/dev/null || {
    echo "install: installing debootstrap" >&2
    DEBIAN_FRONTEND=noninteractive apt-get -q -y install debootstrap >/dev/null
}
work=${1:-$(mktemp -d /var/tmp/pulsegen-install.XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd)

seconds_since() {  # seconds_since START: seconds since $EPOCHREALTIME was START, to 0.01 s
    local now=${EPOCHREALTIME/./} then=${1/./}
    local elapsed=$((10#$now - 10#$then))
    printf '%d.%02d' $((elapsed / 1000000)) $((elapsed % 1000000 / 10000))
}
minus() { awk -v a="$1" -v b="$2" 'BEGIN { print a - b }'; }
round() { printf '%.1f' "$1"; }

mounted_under() {  # is anything mounted under $1?
    awk -v dir="$1/" 'index($2 "/", dir) == 1 { found = 1 } END { exit !found }' /proc/self/mounts
}
cleanup() {
    [ "${KEEP:-}" = 1 ] && { echo "install: the roots are kept in $work" >&2; return; }
    # The mounts live in namespaces that are gone by now; never remove a
    # folder with something still mounted under it (a bound /dev among them).
    if mounted_under "$work"; then
        echo "install: something is still mounted under $work: left in place" >&2
        return
    fi
    rm -rf "$work/base" "$work/run" "$work/test"
    echo "install: the logs are in $work" >&2
}
trap cleanup EXIT

# ---- The fresh Debian 12 ----------------------------------------------------
base=$work/base
started=$EPOCHREALTIME
echo "install: debootstrap bookworm${variant:+ (variant $variant)} from $mirror into $base" >&2
debootstrap ${variant:+--variant="$variant"} bookworm "$base" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log" >&2; exit 1; }
base_packages=$(chroot "$base" dpkg-query -W -f='${Status}\n' | grep -c ' installed$')
echo "install: debootstrap took $(seconds_since "$started") s" >&2
cat >"$base/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
cp /etc/resolv.conf "$base/etc/resolv.conf"
# The hosts file's localhost names, as on a fresh install (debootstrap leaves none).
[ -s "$base/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$base/etc/hosts"
git clone --quiet --no-hardlinks "$source_dir" "$base/root/pulsegen"
git -C "$base/root/pulsegen" checkout --quiet --detach "$(git -C "$source_dir" rev-parse HEAD)"
commit=$(git -C "$source_dir" rev-parse --short HEAD)

# ---- One command in a fresh copy ---------------------------------------------
# in_chroot ROOT ARGS...: ./build.sh ARGS in ROOT's /root/pulsegen, every line
# of its output (both streams) stamped with the seconds since it started.
in_chroot() {
    local root=$1
    shift
    unshare --mount --pid --fork --propagation private bash -c '
        root=$1
        shift
        mount -t proc proc "$root/proc"
        mount -t sysfs sysfs "$root/sys"
        mount --rbind /dev "$root/dev"
        exec taskset -c '"$cpus"' chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=xterm \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            /bin/bash -c "cd /root/pulsegen && exec ./build.sh \"\$@\"" build.sh "$@"
    ' in_chroot "$root" "$@" </dev/null 2>&1 | {
        local start=$EPOCHREALTIME line
        while IFS= read -r line; do
            printf '%s %s\n' "$(seconds_since "$start")" "$line"
        done
    }
    return "${PIPESTATUS[0]}"
}

figures=()
for command in $commands; do
    case $command in
    run) args=(run --version) ;;
    test) args=(test) ;;
    *) echo "bench/install.sh: no such command: $command (run or test)" >&2; exit 2 ;;
    esac
    root=$work/$command
    rm -rf "$root"
    cp -a "$base" "$root"
    before=$(du -sxm "$root" | cut -f1)
    log=$work/$command.log
    echo "install: ./build.sh ${args[*]} in a fresh copy (its output in $log)" >&2
    status=0
    in_chroot "$root" "${args[@]}" >"$log" || status=$?
    after=$(du -sxm "$root" | cut -f1)
    apt_log=$root/root/pulsegen/build/apt.log
    newly=$(sed -n 's/^[0-9.]* apt: \([0-9]*\) packages newly installed$/\1/p' "$log")
    upgraded=$(sed -n 's/^\([0-9]*\) upgraded, .*/\1/p' "$apt_log" | tail -n 1)
    download=$(sed -n 's/^Need to get \(.*\) of archives\.$/\1/p' "$apt_log" | tail -n 1)
    disk=$(sed -n 's/^After this operation, \(.*\) of additional disk space will be used\.$/\1/p' "$apt_log" | tail -n 1)
    build_size=$(du -sxm "$root/root/pulsegen/build" | cut -f1)
    total=$(tail -n 1 "$log" | cut -d' ' -f1)
    installed_at=$(grep -E -m 1 '^[0-9.]+ apt: [0-9]+ packages newly installed$' "$log" | cut -d' ' -f1)
    case $command in
    run)
        built_at=$(grep -E -m 1 '^[0-9.]+ pulsegen [0-9]' "$log" | cut -d' ' -f1)
        tests_line="" ;;
    test)
        built_at=$(grep -E -m 1 '^[0-9.]+ Test project ' "$log" | cut -d' ' -f1)
        tests_line=$(grep -E -m 1 '^[0-9.]+ [0-9]+% tests passed' "$log" | cut -d' ' -f2-) ;;
    esac
    line="./build.sh ${args[*]}: ${newly:-?} packages newly installed (${upgraded:-?} upgraded),"
    line+=" ${download:-?} to download, ${disk:-?} of disk by apt's count (the root grew by $((after - before)) MB,"
    line+=" the build folder $build_size MB); $(round "${total:-0}") s in all: $(round "${installed_at:-0}") s apt,"
    line+=" $(round "$(minus "${built_at:-0}" "${installed_at:-0}")") s the build"
    if [ "$command" = test ]; then
        line+=", $(round "$(minus "${total:-0}" "${built_at:-0}")") s the tests: ${tests_line:-no test summary}"
        failed=$(sed -n '/The following tests FAILED:/,$ s/^[0-9.]* [[:space:]]*\([0-9]* - .*(.*)\)$/\1/p' "$log")
        [ -z "$failed" ] || line+=$'\n'"  failed: ${failed//$'\n'/$'\n'  failed: }"
    fi
    [ "$status" -eq 0 ] || line+=$'\n'"  ./build.sh ${args[*]} ended with status $status"
    figures+=("$line")
    last_test=$root/root/pulsegen/build/test/Testing/Temporary/LastTest.log
    [ ! -f "$last_test" ] || cp "$last_test" "$work/$command-LastTest.log"
    [ "${KEEP:-}" = 1 ] || mounted_under "$root" || rm -rf "$root"
done

echo "Debian 12 from debootstrap${variant:+ --variant=$variant} ($base_packages packages), $(date -u '+%F'), commit $commit, $jobs processors given of $(nproc)"
printf '%s\n' "${figures[@]}"

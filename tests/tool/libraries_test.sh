#!/bin/sh
# Each binary needs libc alone at run time: libc.so.6 is its one needed
# library, and nothing it imports comes from the C++ runtime or libgcc_s
# (their symbols carry versions of their own: GLIBCXX_, CXXABI_, GCC_). A
# build with a sanitizer, whose run-time library brings its own, is skipped.
# Usage: libraries_test.sh BINARY...
set -eu
status=0
for binary in "$@"; do
    needed=$(objdump -p "$binary" | awk '$1 == "NEEDED" { print $2 }')
    case $needed in
    *libasan* | *libubsan* | *libtsan*)
        echo "skipped: $binary is built with a sanitizer ($(echo $needed))"
        exit 77
        ;;
    esac
    if [ "$needed" != libc.so.6 ]; then
        echo "FAIL: $binary needs $(echo $needed), not libc.so.6 alone" >&2
        status=1
    fi
    imported=$(objdump -T "$binary" | awk '/\*UND\*/ && $0 !~ /GLIBC_/ && $NF !~ /^_ITM_|^__gmon_start__$/ { print $NF }')
    if [ -n "$imported" ]; then
        echo "FAIL: $binary imports from outside libc: $(echo $imported)" >&2
        status=1
    fi
done
[ $status -eq 0 ] && echo "libraries: libc alone for $*"
exit $status

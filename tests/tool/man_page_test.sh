#!/bin/sh
# The manual page: groff and mandoc check it with every warning on, man
# renders it (compressed and through pulsegen_b's link) without a word on
# standard error, the footer carries the project's version, every section is
# there and whatis learns both names.
# Usage: man_page_test.sh DOC_BUILD_DIR VERSION
set -eu
dir=$1
version=$2

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# A checker that must succeed and say nothing at all.
lint() {
    what=$1
    shift
    said=$("$@" 2>&1) || fail "$what failed: $said"
    [ -z "$said" ] || fail "$what warns:
$said"
}

# A command that must succeed and print nothing on standard error.
quiet() {
    what=$1
    shift
    said=$("$@" 2>&1 >/dev/null) || fail "$what failed: $said"
    [ -z "$said" ] || fail "$what warns:
$said"
}

export LC_ALL=C.UTF-8 MANWIDTH=80
lint "groff -ww" groff -ww -z -man -Tutf8 "$dir/pulsegen.1"
lint "mandoc -T lint" mandoc -T lint "$dir/pulsegen.1"
for page in pulsegen.1 pulsegen.1.gz pulsegen_b.1.gz; do
    # As lintian runs it.
    quiet "man on $page" man --warnings -E UTF-8 -l -Tutf8 -Z "$dir/$page"
done

rendered=$(man -l "$dir/pulsegen_b.1.gz")
echo "$rendered" | tail -n 1 | grep -q "^pulsegen $version " ||
    fail "the footer does not name version $version: $(echo "$rendered" | tail -n 1)"
for section in NAME SYNOPSIS DESCRIPTION KEYS OPTIONS SIGNALS ENVIRONMENT "EXIT STATUS" FILES \
    NOTES "SEE ALSO"; do
    echo "$rendered" | grep -qx "$section" || fail "no section $section"
done

whatis=$(lexgrog "$dir/pulsegen.1.gz")
for name in pulsegen pulsegen_b; do
    echo "$whatis" | grep -q "\"$name - " || fail "whatis does not learn $name: $whatis"
done
echo "man page: all checks passed"

#!/bin/sh
# cmake --install into a DESTDIR: exactly the binaries, the man pages and the
# documents, each where the GNU layout puts it; the installed programs run
# and name the project's version, and man finds both pages under the prefix.
# Usage: install_test.sh BUILD_DIR VERSION
set -eu
build=$1
version=$2

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

root=$(mktemp -d "${TMPDIR:-/tmp}/pulsegen-install.XXXXXX")
trap 'rm -rf "$root"' EXIT
DESTDIR=$root cmake --install "$build" --prefix /usr/local >"$root.log" 2>&1 ||
    { cat "$root.log" >&2; rm -f "$root.log"; fail "cmake --install failed"; }
rm -f "$root.log"

installed=$(cd "$root" && find . ! -type d | sort)
expected="./usr/local/bin/pulsegen
./usr/local/bin/pulsegen_b
./usr/local/share/doc/pulsegen/LICENSE
./usr/local/share/doc/pulsegen/README.md
./usr/local/share/doc/pulsegen/changelog.gz
./usr/local/share/doc/pulsegen/copyright
./usr/local/share/man/man1/pulsegen.1.gz
./usr/local/share/man/man1/pulsegen_b.1.gz"
[ "$installed" = "$expected" ] || fail "installed:
$installed
expected:
$expected"

prefix=$root/usr/local
for program in pulsegen pulsegen_b; do
    [ -x "$prefix/bin/$program" ] || fail "$program is not executable"
    first=$("$prefix/bin/$program" --version </dev/null | head -n 1)
    [ "$first" = "$program $version" ] || fail "installed $program --version says: $first"
done
[ "$(readlink "$prefix/share/man/man1/pulsegen_b.1.gz")" = pulsegen.1.gz ] ||
    fail "pulsegen_b.1.gz does not link to pulsegen.1.gz"
for page in pulsegen pulsegen_b; do
    found=$(MANPATH=$prefix/share/man man -w "$page") || fail "man does not find $page"
    # man-db names the link's target.
    [ "$found" = "$prefix/share/man/man1/pulsegen.1.gz" ] || fail "man finds $page at $found"
    MANPATH=$prefix/share/man LC_ALL=C.UTF-8 man "$page" 2>&1 | grep -q "^pulsegen $version " ||
        fail "man $page does not show the page of version $version"
done
echo "install: all checks passed"

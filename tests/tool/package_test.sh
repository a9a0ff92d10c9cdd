#!/bin/sh
# The Debian package, made by CPack from the built tree: its name, its
# control fields and its contents; unpacked with dpkg -x, the programs run
# and name the project's version; lintian reports no error.
# Usage: package_test.sh BUILD_DIR VERSION
set -eu
build=$1
version=$2

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/pulsegen-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
package=$work/pulsegen_${version}_$(dpkg --print-architecture).deb
[ -f "$package" ] || fail "no $package; made: $(ls "$work")"

field() { dpkg-deb -f "$package" "$1"; }
[ "$(field Package)" = pulsegen ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
field Depends | grep -q 'libc6 (>= ' || fail "Depends, from dpkg-shlibdeps, lacks libc6: $(field Depends)"
# The programs need libc alone at run time.
[ "$(field Depends | sed 's/ (>= [^)]*)//')" = libc6 ] || fail "Depends names more than libc6: $(field Depends)"
# --click loads libasound and --jack libjack at run time: recommended, never a dependency.
[ "$(field Recommends)" = "libasound2, libjack-jackd2-0 | libjack0" ] || fail "Recommends: $(field Recommends)"
field Depends | grep -q libasound && fail "Depends names libasound: $(field Depends)"
field Depends | grep -q libjack && fail "Depends names libjack: $(field Depends)"
field Description | head -n 1 | grep -qx 'interactive clock-pulse generator for the terminal' ||
    fail "Description: $(field Description | head -n 1)"
[ "$(field Description | wc -l)" -gt 3 ] || fail "the description has no long part"

contents=$(dpkg-deb -c "$package")
listed=$(echo "$contents" | awk '{ print $6 }' | grep -v '/$' | sort)
expected="./usr/bin/pulsegen
./usr/bin/pulsegen_b
./usr/share/doc/pulsegen/LICENSE
./usr/share/doc/pulsegen/README.md
./usr/share/doc/pulsegen/changelog.gz
./usr/share/doc/pulsegen/copyright
./usr/share/man/man1/pulsegen.1.gz
./usr/share/man/man1/pulsegen_b.1.gz"
[ "$listed" = "$expected" ] || fail "the package holds:
$listed
expected:
$expected"
echo "$contents" | grep -q '^-rwxr-xr-x root/root .* \./usr/bin/pulsegen$' ||
    fail "usr/bin/pulsegen is not an executable of root's"

dpkg -x "$package" "$work/root"
for program in pulsegen pulsegen_b; do
    first=$("$work/root/usr/bin/$program" --version </dev/null | head -n 1)
    [ "$first" = "$program $version" ] || fail "unpacked $program --version says: $first"
done

# Errors fail; warnings and notes are shown.
lintian --fail-on error "$package" || fail "lintian reports an error"
echo "package: all checks passed"

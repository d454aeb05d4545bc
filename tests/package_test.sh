#!/usr/bin/env bash
# cpack -G DEB makes one package with everything installed; unpacked into a scratch root (never
# installed on this machine), its program round-trips a file and its bash completion answers.
# Skips (77) without dpkg-deb.
set -euo pipefail
build=$1
command -v dpkg-deb >/dev/null || { echo "dpkg-deb is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/*.deb)
contents=$(dpkg-deb -c "$deb")
for f in usr/bin/quarlock usr/share/man/man1/quarlock.1 usr/include/quarlock/cipher.hpp \
    usr/lib/libquarlock.a usr/lib/cmake/quarlock/quarlockConfig.cmake usr/lib/pkgconfig/quarlock.pc \
    usr/share/bash-completion/completions/quarlock; do
    grep -q " \./$f\$" <<<"$contents" || { echo "the package lacks $f"; echo "$contents"; exit 1; }
done
for field in Package Version Architecture Maintainer Description Depends Section; do
    [ -n "$(dpkg-deb -f "$deb" "$field")" ] || { echo "the package has no $field"; exit 1; }
done

root=$work/root
dpkg-deb -x "$deb" "$root"
head -c 100000 /dev/urandom >"$work/plain"
key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
"$root/usr/bin/quarlock" "$work/plain" "$work/enc" e "$key"
"$root/usr/bin/quarlock" "$work/enc" "$work/back" d "$key"
cmp "$work/plain" "$work/back"

# The completion: file names for operands 1 and 2, e and d for 3, @file for 4.
touch "$work/somefile"
answer() {
    bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 )); _quarlock; printf "%s\n" "${COMPREPLY[@]}"' \
        _ "$root/usr/share/bash-completion/completions/quarlock" "$@"
}
[ "$(answer quarlock "$work/somef")" = "$work/somefile" ] || { echo "operand 1 does not complete"; exit 1; }
[ "$(answer quarlock a "$work/somef")" = "$work/somefile" ] || { echo "operand 2 does not complete"; exit 1; }
[ "$(answer quarlock a b "" | sort | tr '\n' ' ')" = "d e " ] || { echo "operand 3 does not offer e and d"; exit 1; }
[ "$(answer quarlock a b e "@$work/somef")" = "@$work/somefile" ] || { echo "operand 4 does not complete @file"; exit 1; }
echo "$(basename "$deb"): $(grep -c . <<<"$contents") entries, round trip and completion fine"

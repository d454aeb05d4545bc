#!/usr/bin/env bash
# The constant-time claim under valgrind's memcheck: every constant-time backend this machine runs
# (from the registry's table) must show no branch or address computed from the key or the data;
# the table backend, the negative control, must show some. A backend whose instructions
# valgrind's own processor model lacks (VAES, AVX-512) cannot be checked and is named as such;
# one that needs no processor feature always is. Skips (77) without valgrind.
set -uo pipefail
check=$1
list=$2
command -v valgrind >/dev/null || { echo "valgrind is not installed"; exit 77; }
# name and whether it needs a processor feature, for each constant-time backend that runs here
backends=$("$list" | awk 'NR > 1 && $4 == "yes" && $5 == "yes" { print $1, ($6 != "-") }')
[ -n "$backends" ] || { echo "no constant-time backend runs here"; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
failed=0
run() {
    valgrind --error-exitcode=99 --track-origins=no -q "$check" "$1" </dev/null >"$out" 2>&1
}
while read -r name needs_features; do
    run "$name"
    status=$?
    case $status in
        0) echo "$name: no secret-dependent branch or address" ;;
        77)
            if [ "$needs_features" = 0 ]; then
                echo "$name: needs no processor feature, yet does not run under valgrind"; failed=1
            else
                echo "$name: not checked, valgrind's processor lacks its instructions"
            fi ;;
        *) echo "$name: secret-dependent behaviour reported:"; head -40 "$out"; failed=1 ;;
    esac
done <<<"$backends"
run table
if [ $? -ne 99 ] || ! grep -q "uninitialised" "$out"; then
    echo "table: the negative control reported nothing, so the check sees nothing"
    failed=1
else
    echo "table: reported, as it must be ($(grep -c 'uninitialised' "$out") reports)"
fi
exit $failed

#!/usr/bin/env bash
# The constant-time claim under valgrind's memcheck: every constant-time backend that valgrind
# can run must show no branch or address computed from the key or the data; the table backend,
# the negative control, must show some. Skips (77) without valgrind.
set -uo pipefail
check=$1
shift
command -v valgrind >/dev/null || { echo "valgrind is not installed"; exit 77; }
failed=0
run() {
    valgrind --error-exitcode=99 --track-origins=no -q "$check" "$1" >"$2" 2>&1
}
for name in "$@"; do
    run "$name" "/tmp/ct.$$"
    status=$?
    case $status in
        0) echo "$name: no secret-dependent branch or address" ;;
        77) echo "$name: required here, but not supported"; failed=1 ;;
        *) echo "$name: secret-dependent behaviour reported:"; head -40 "/tmp/ct.$$"; failed=1 ;;
    esac
done
run table "/tmp/ct.$$"
if [ $? -ne 99 ] || ! grep -q "uninitialised" "/tmp/ct.$$"; then
    echo "table: the negative control reported nothing, so the check sees nothing"
    failed=1
else
    echo "table: reported, as it must be ($(grep -c 'uninitialised' "/tmp/ct.$$") reports)"
fi
rm -f "/tmp/ct.$$"
exit $failed

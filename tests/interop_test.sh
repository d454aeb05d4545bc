#!/usr/bin/env bash
# The README's interoperability recipe: a file of whole blocks decrypts with the openssl command,
# given the file's first 16 bytes as the IV. And its warning: the command's -cts cipher steals in
# another variant, right only for whole blocks; a 1,000-byte file comes back differing from byte
# 977 on. Skips (77) without the openssl command.
set -euo pipefail
quarlock=("$@")
command -v openssl >/dev/null || { echo "the openssl command is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for key in 000102030405060708090a0b0c0d0e0f 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f; do
    bits=$(( ${#key} * 4 ))
    head -c 4096 /dev/urandom >"$work/plain"
    "${quarlock[@]}" "$work/plain" "$work/enc" e "$key"
    iv=$(head -c 16 "$work/enc" | od -An -tx1 | tr -d ' \n')
    tail -c +17 "$work/enc" | openssl enc -d "-aes-$bits-cbc" -nopad -K "$key" -iv "$iv" >"$work/back"
    cmp "$work/plain" "$work/back"
done
echo "whole-block files decrypt with openssl enc -d -nopad"

key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
if ! openssl enc -aes-256-cbc-cts -K "$key" -iv "${key:0:32}" -in /dev/null >/dev/null 2>&1; then
    echo "this openssl has no aes-256-cbc-cts: the README's warning is not checked"
    exit 0
fi
for n in 1024 1000; do
    head -c "$n" /dev/urandom >"$work/plain"
    "${quarlock[@]}" "$work/plain" "$work/enc" e "$key"
    iv=$(head -c 16 "$work/enc" | od -An -tx1 | tr -d ' \n')
    tail -c +17 "$work/enc" | openssl enc -d -aes-256-cbc-cts -K "$key" -iv "$iv" >"$work/back"
    [ "$(stat -c %s "$work/back")" -eq "$n" ] || { echo "-cts gave another length for $n bytes"; exit 1; }
    case $n in
        1024) cmp -s "$work/plain" "$work/back" || { echo "-cts differs on whole blocks"; exit 1; } ;;
        # The first 976 bytes right, the last 24 (the last whole block and the tail) wrong.
        1000) cmp -s -n 976 "$work/plain" "$work/back" && ! cmp -s "$work/plain" "$work/back" ||
                { echo "-cts on 1000 bytes does not differ from byte 977 on"; exit 1; } ;;
    esac
done
echo "openssl enc -aes-256-cbc-cts: right for whole blocks, 1000 bytes differ from byte 977"

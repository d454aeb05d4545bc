#!/usr/bin/env bash
# The README's interoperability recipe: a file of whole blocks decrypts with the openssl command,
# given the file's first 16 bytes as the IV. Skips (77) without the openssl command.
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

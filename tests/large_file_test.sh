#!/usr/bin/env bash
# A file over 4 GiB (sparse, so only its encrypted form takes disk) encrypts and decrypts back to
# the same SHA-256. Skips (77) when the temporary directory has too little room.
set -euo pipefail
quarlock=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
size=$(( (4 << 30) + 12345 ))
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt $(( size / 1024 + (1 << 20) )) ]; then
    echo "not enough room in $work for a $size-byte file"
    exit 77
fi
truncate -s "$size" "$work/sparse"
printf 'start' | dd of="$work/sparse" conv=notrunc status=none
printf 'end' | dd of="$work/sparse" bs=1 seek=$(( size - 3 )) conv=notrunc status=none
key=$(openssl rand -hex 32)

"$quarlock" "$work/sparse" "$work/encrypted" e "$key"
enc_size=$(stat -c %s "$work/encrypted")
[ "$enc_size" -eq $(( size + 16 )) ] || { echo "encrypted size $enc_size, want $(( size + 16 ))"; exit 1; }
want=$(openssl dgst -sha256 -r "$work/sparse" | cut -d' ' -f1)
got=$("$quarlock" "$work/encrypted" /dev/stdout d "$key" | openssl dgst -sha256 -r | cut -d' ' -f1)
[ "$got" = "$want" ] || { echo "SHA-256 after the round trip $got, want $want"; exit 1; }
echo "$size bytes round-tripped through a $enc_size-byte file; SHA-256 $got"

#!/usr/bin/env bash
# Times quarlock against `openssl enc` side by side on one random file, and cp of the same file
# as the copying limit. Usage: bench/compare.sh [SIZE]   (SIZE in bytes or with K/M/G; 1G default)
# Environment: RUNS (runs per command, default 7), QUARLOCK (default build/quarlock).
set -euo pipefail

size_text=${1:-1G}
size=$(numfmt --from=iec "$size_text")
runs=${RUNS:-7}
quarlock=$(realpath "${QUARLOCK:-build/quarlock}")
command -v openssl >/dev/null || { echo "openssl is needed"; exit 1; }
[ -x "$quarlock" ] || { echo "build quarlock first: cmake --workflow --preset release"; exit 1; }

base=/dev/shm
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/quarlock-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT

# openssl enc -nopad wants whole blocks, so the file is cut to a multiple of 16.
size=$(( size / 16 * 16 ))
head -c "$size" /dev/urandom > "$work/plain"
head -c 4096 /dev/urandom > "$work/small"
k128=$(openssl rand -hex 16)
k256=$(openssl rand -hex 32)
iv=$(openssl rand -hex 16)

for bits in 128 256; do
    key=k$bits
    "$quarlock" "$work/plain" "$work/q$bits" e "${!key}"
    openssl enc -aes-$bits-cbc -nopad -K "${!key}" -iv "$iv" -in "$work/plain" -out "$work/o$bits"
done
"$quarlock" "$work/small" "$work/qsmall" e "$k128"
openssl enc -aes-128-cbc -nopad -K "$k128" -iv "$iv" -in "$work/small" -out "$work/osmall"

# seconds of one run of "$@", to the microsecond
time_once() {
    local start end
    start=$EPOCHREALTIME
    "$@" >/dev/null
    end=$EPOCHREALTIME
    echo "$start $end" | awk '{ printf "%.6f\n", $2 - $1 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }

# One row: runs of the two commands alternate, so both see the same machine.
compare() {
    local label=$1 qcmd=$2 ocmd=$3 i qs os qm om
    : > "$work/tq"
    : > "$work/to"
    for ((i = 0; i < runs; i++)); do
        time_once eval "$qcmd" >> "$work/tq"
        time_once eval "$ocmd" >> "$work/to"
    done
    qs=$(median < "$work/tq")
    os=$(median < "$work/to")
    printf '%-32s %10.4f %10.4f %8.2f\n' "$label" "$qs" "$os" "$(echo "$qs $os" | awk '{ print $1 / $2 }')"
}

q=$quarlock
echo "quarlock against openssl enc: $(numfmt --to=iec "$size") file in $base, median of $runs runs each"
echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) CPUs; $(openssl version)"
printf '%-32s %10s %10s %8s\n' "case" "quarlock s" "openssl s" "ratio"
for bits in 128 256; do
    key=k$bits
    compare "encrypt aes-$bits to /dev/null" "$q $work/plain /dev/null e ${!key}" \
        "openssl enc -aes-$bits-cbc -nopad -K ${!key} -iv $iv -in $work/plain -out /dev/null"
    compare "decrypt aes-$bits to /dev/null" "$q $work/q$bits /dev/null d ${!key}" \
        "openssl enc -d -aes-$bits-cbc -nopad -K ${!key} -iv $iv -in $work/o$bits -out /dev/null"
done
compare "encrypt aes-128 to a file" "$q $work/plain $work/out e $k128" \
    "openssl enc -aes-128-cbc -nopad -K $k128 -iv $iv -in $work/plain -out $work/out"
compare "decrypt aes-128 to a file" "$q $work/q128 $work/out d $k128" \
    "openssl enc -d -aes-128-cbc -nopad -K $k128 -iv $iv -in $work/o128 -out $work/out"
compare "encrypt 4 KiB file" "$q $work/small $work/out e $k128" \
    "openssl enc -aes-128-cbc -nopad -K $k128 -iv $iv -in $work/small -out $work/out"
compare "decrypt 4 KiB file" "$q $work/qsmall $work/out d $k128" \
    "openssl enc -d -aes-128-cbc -nopad -K $k128 -iv $iv -in $work/osmall -out $work/out"

: > "$work/tc"
: > "$work/td"
: > "$work/tq"
for ((i = 0; i < runs; i++)); do
    time_once cp "$work/plain" "$work/out" >> "$work/tc"
    time_once dd if="$work/plain" of="$work/out" bs=256K status=none >> "$work/td"
    time_once "$q" "$work/q128" "$work/out" d "$k128" >> "$work/tq"
done
cs=$(median < "$work/tc")
ds=$(median < "$work/td")
qs=$(median < "$work/tq")
echo
echo "decryption to a file against copying the same file (cp copies inside the kernel; dd bs=256K"
echo "moves the data through user memory with read and write, as any decrypting program must)"
printf '%-32s %10s %10s %10s %8s %8s\n' "case" "quarlock s" "cp s" "dd s" "q / cp" "q / dd"
printf '%-32s %10.4f %10.4f %10.4f %8.2f %8.2f\n' "decrypt aes-128 to a file" "$qs" "$cs" "$ds" \
    "$(echo "$qs $cs" | awk '{ print $1 / $2 }')" "$(echo "$qs $ds" | awk '{ print $1 / $2 }')"

echo
echo "peak resident memory, KiB"
printf '%-32s %10s %10s %8s\n' "case" "quarlock" "openssl" "ratio"
for file in plain small; do
    qk=$(peak_kib "$q" "$work/$file" /dev/null e "$k128")
    ok=$(peak_kib openssl enc -aes-128-cbc -nopad -K "$k128" -iv "$iv" -in "$work/$file" -out /dev/null)
    label="encrypt $(numfmt --to=iec "$(stat -c %s "$work/$file")") file"
    printf '%-32s %10s %10s %8.2f\n' "$label" "$qk" "$ok" "$(echo "$qk $ok" | awk '{ print $1 / $2 }')"
done

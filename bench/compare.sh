#!/usr/bin/env bash
# Times quarlock against `openssl enc` side by side on one random file, then against the floors
# of the machine (the cipher alone in memory, a plain read loop, dd and cp to the same output, a
# durable copy to disk) and age as a peer. Usage: bench/compare.sh [SIZE]   (bytes or K/M/G; 1G)
# Environment: RUNS (runs per command, default 7), QUARLOCK (default build-bench/quarlock),
# FLOOR (default build-bench/bench/cipher_floor), both from `cmake --workflow --preset bench`;
# DISK (a directory on disk for the durable rows, default /var/tmp); RATIO (default
# build-bench/bench/backend_ratio); CORES, TARGET_SIZES and TARGETS_ONLY for the targets (below).
set -euo pipefail

size_text=${1:-1G}
size=$(numfmt --from=iec "$size_text")
runs=${RUNS:-7}
quarlock=$(realpath "${QUARLOCK:-build-bench/quarlock}")
floor=$(realpath "${FLOOR:-build-bench/bench/cipher_floor}" 2>/dev/null || true)
disk=${DISK:-/var/tmp}
command -v openssl >/dev/null || { echo "openssl is needed"; exit 1; }
[ -x "$quarlock" ] || { echo "build quarlock first: cmake --workflow --preset bench"; exit 1; }

base=/dev/shm
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/quarlock-compare.XXXXXX")
disk_work=$(mktemp -d "$disk/quarlock-compare.XXXXXX")
trap 'rm -rf "$work" "$disk_work"' EXIT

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

# One row: quarlock against a peer or a floor on the same bytes; runs of the two commands
# alternate, so both see the same machine.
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
    printf '%-40s %10.4f %10.4f %8.2f\n' "$label" "$qs" "$os" "$(echo "$qs $os" | awk '{ print $1 / $2 }')"
}

q=$quarlock
# TARGETS_ONLY=1 leaves out the rows before the targets.
if [ -z "${TARGETS_ONLY:-}" ]; then
echo "quarlock against openssl enc: $(numfmt --to=iec "$size") file in $base, median of $runs runs each"
echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) CPUs; $(openssl version)"
printf '%-40s %10s %10s %8s\n' "case" "quarlock s" "openssl s" "ratio"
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

echo
echo "peak resident memory, KiB"
printf '%-32s %10s %10s %8s\n' "case" "quarlock" "openssl" "ratio"
for file in plain small; do
    qk=$(peak_kib "$q" "$work/$file" /dev/null e "$k128")
    ok=$(peak_kib openssl enc -aes-128-cbc -nopad -K "$k128" -iv "$iv" -in "$work/$file" -out /dev/null)
    label="encrypt $(numfmt --to=iec "$(stat -c %s "$work/$file")") file"
    printf '%-32s %10s %10s %8.2f\n' "$label" "$qk" "$ok" "$(echo "$qk $ok" | awk '{ print $1 / $2 }')"
done

# The floor's own figure is the cipher's time, printed by the program, not the process's.
floor_row() {
    local label=$1 mode=$2 file=$3 i qs fs
    : > "$work/tq"
    : > "$work/tf"
    for ((i = 0; i < runs; i++)); do
        time_once "$q" "$file" /dev/null "$mode" "$k128" >> "$work/tq"
        "$floor" "$file" "$mode" "$k128" >> "$work/tf"
    done
    qs=$(median < "$work/tq")
    fs=$(median < "$work/tf")
    printf '%-40s %10.4f %10.4f %8.2f\n' "$label" "$qs" "$fs" "$(echo "$qs $fs" | awk '{ print $1 / $2 }')"
}

echo
echo "quarlock against the floors (aes-128); ratio = quarlock / reference"
printf '%-40s %10s %10s %8s\n' "case: reference" "quarlock s" "ref s" "ratio"
if [ -x "$floor" ]; then
    floor_row "encrypt to /dev/null: cipher only" e "$work/plain"
fi
compare "decrypt to /dev/null: read() loop" "$q $work/q128 /dev/null d $k128" \
    "dd if=$work/q128 of=/dev/null bs=256K status=none"
compare "encrypt to a file: dd bs=256K" "$q $work/plain $work/out e $k128" \
    "dd if=$work/plain of=$work/out bs=256K status=none"
compare "decrypt to a file: dd bs=256K" "$q $work/q128 $work/out d $k128" \
    "dd if=$work/plain of=$work/out bs=256K status=none"
compare "decrypt to a file: cp" "$q $work/q128 $work/out d $k128" "cp $work/plain $work/out"
compare "encrypt to disk: dd bs=256K conv=fsync" "$q $work/plain $disk_work/out e $k128" \
    "dd if=$work/plain of=$disk_work/out bs=256K conv=fsync status=none"
compare "decrypt to disk: dd bs=256K conv=fsync" "$q $work/q128 $disk_work/out d $k128" \
    "dd if=$work/plain of=$disk_work/out bs=256K conv=fsync status=none"
compare "decrypt to disk: cp" "$q $work/q128 $disk_work/out d $k128" "cp $work/plain $disk_work/out"
: > "$work/empty"
# A run of a small file takes about as long as starting a process: 100 runs a sample.
hundred() { local i; for ((i = 0; i < 100; i++)); do "$@" >/dev/null || true; done; }
compare "0-byte file x100: the usage message x100" "hundred $q $work/empty $work/out e $k128" "hundred $q"
compare "4 KiB file x100: the usage message x100" "hundred $q $work/small $work/out e $k128" "hundred $q"
if command -v age >/dev/null && command -v age-keygen >/dev/null; then
    age-keygen -o "$work/age.key" 2>/dev/null
    recipient=$(age-keygen -y "$work/age.key")
    age -r "$recipient" -o "$work/plain.age" "$work/plain"
    compare "encrypt to a file: age -r" "$q $work/plain $work/out e $k128" \
        "age -r $recipient -o $work/out $work/plain"
    compare "decrypt to a file: age -d" "$q $work/q128 $work/out d $k128" \
        "age -d -i $work/age.key -o $work/out $work/plain.age"
else
    echo "(age is not installed: no age rows)"
fi
fi

# The targets. Every row pairs quarlock (A) with its reference (B) run by run, A B A B ..., both
# pinned to the same cores (CORES, default the first two this shell may use), and prints the
# median of the pair ratios A/B and their range: the machine may be shared, and a pair sees one
# state of it. The serial floor is the cipher's time over the bytes in memory plus cat's time over
# the file: what one thread doing both would take. cpu = user + sys of the process. The files are
# SIZE and 2G (TARGET_SIZES overrides: "512M 2G").
cpu_once() { /usr/bin/time -f '%U %S' "$@" 2>&1 >/dev/null | tail -n 1 | awk '{ printf "%.6f\n", $1 + $2 }'; }
ratio_stats() {  # pairs of "a b" on stdin: median [min-max] of a/b
    awk '{ print $1 / $2 }' | sort -g | awk '{ v[NR] = $1 } END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%8.3f  [%.3f-%.3f]", m, v[1], v[NR] }'
}
target_row() {  # label target: from $work/ta and $work/tb, one figure a line, paired by line
    local label=$1 target=$2
    printf '%-58s %9.4f %9.4f %s %8s\n' "$label" "$(median < "$work/ta")" "$(median < "$work/tb")" \
        "$(paste "$work/ta" "$work/tb" | ratio_stats)" "$target"
}
pair_wall() {  # label target cores "A command" "B command"
    local label=$1 target=$2 cores=$3 a=$4 b=$5 i
    : > "$work/ta"; : > "$work/tb"
    for ((i = 0; i < runs; i++)); do
        time_once taskset -c "$cores" sh -c "$a" >> "$work/ta"
        time_once taskset -c "$cores" sh -c "$b" >> "$work/tb"
    done
    target_row "$label" "$target"
}
# A against the serial floor of the same file: B is cipher_floor's own figure plus cat's time.
pair_floor() {  # label target cores cpu|wall mode file key
    local label=$1 target=$2 cores=$3 what=$4 mode=$5 file=$6 key=$7 i f c
    : > "$work/ta"; : > "$work/tb"
    for ((i = 0; i < runs; i++)); do
        if [ "$what" = cpu ]; then
            cpu_once taskset -c "$cores" "$q" "$file" /dev/null "$mode" "$key" >> "$work/ta"
        else
            time_once taskset -c "$cores" "$q" "$file" /dev/null "$mode" "$key" >> "$work/ta"
        fi
        f=$(taskset -c "${cores%%,*}" "$floor" "$file" "$mode" "$key")
        c=$(time_once taskset -c "${cores%%,*}" sh -c "cat '$file' >/dev/null")
        echo "$f $c" | awk '{ printf "%.6f\n", $1 + $2 }' >> "$work/tb"
    done
    target_row "$label" "$target"
}
if [ -x "$floor" ]; then
    mine=$(taskset -pc $$ 2>/dev/null | awk -F': ' '{ print $2 }')
    first=$(echo "$mine" | cut -d, -f1 | cut -d- -f1)
    first=${first:-0}
    cores=${CORES:-$first,$((first + 1))}
    taskset -c "$cores" true 2>/dev/null || cores=$first
    one=${cores%%,*}
    echo
    echo "the targets: A/B per pair, median [range] of $runs pairs; cores $cores (one core: $one)"
    printf '%-58s %9s %9s %8s  %-13s %8s\n' "case: A against B" "A s" "B s" "ratio" "[range]" "target"
    for size_text in ${TARGET_SIZES:-$size_text 2G}; do
        tsize=$(( $(numfmt --from=iec "$size_text") / 16 * 16 ))
        tfile=$work/target-$size_text
        [ "$tsize" = "$size" ] && tfile=$work/plain || head -c "$tsize" /dev/urandom > "$tfile"
        tiec=$(numfmt --to=iec "$tsize")
        for bits in 128 256; do
            key=k$bits
            # Any file of 16 bytes or more decrypts: random bytes serve as a cipher text.
            pair_wall "decrypt aes-$bits $tiec to /dev/null: itself on one core" 1.00 "$cores" \
                "$q $tfile /dev/null d ${!key}" "taskset -c $one $q $tfile /dev/null d ${!key}"
            pair_wall "decrypt aes-$bits $tiec to /dev/null: cat of the file" 1.05 "$cores" \
                "$q $tfile /dev/null d ${!key}" "cat $tfile >/dev/null"
        done
        pair_wall "decrypt aes-128 $tiec to a new file: cp" 1.00 "$cores" \
            "rm -f $work/new; $q $tfile $work/new d $k128" "rm -f $work/new; cp $tfile $work/new"
        # cp copies inside the kernel (copy_file_range); a read and write loop is the floor of
        # any program that changes the bytes on their way.
        pair_wall "decrypt aes-128 $tiec to a new file: dd bs=128K" - "$cores" \
            "rm -f $work/new; $q $tfile $work/new d $k128" \
            "rm -f $work/new; dd if=$tfile of=$work/new bs=128K status=none"
        rm -f "$work/new"
        # The floor holds the whole file in memory: at the first size only.
        if [ "$tfile" = "$work/plain" ]; then
            for mode in e d; do
                [ "$mode" = e ] && what=encrypt || what=decrypt
                pair_floor "$what aes-128 $tiec, cpu time: the serial floor" 1.15 "$cores" cpu \
                    "$mode" "$tfile" "$k128"
            done
            pair_floor "encrypt aes-128 $tiec on two cores: the serial floor" 1.00 "$cores" wall \
                e "$tfile" "$k128"
        fi
        for mode in e d; do
            printf '%-58s %9s KiB\n' "peak resident, $mode $tiec to a new file" \
                "$(peak_kib "$q" "$tfile" "$work/new" "$mode" "$k128")"
            rm -f "$work/new"
        done
        [ "$tfile" = "$work/plain" ] || rm -f "$tfile"
    done
    : > "$work/ta"; : > "$work/tb"
    many='for ((i = 0; i < 200; i++)); do "$@" >/dev/null || true; done'
    for ((i = 0; i < runs; i++)); do
        time_once taskset -c "$cores" bash -c "$many" _ "$q" "$work/small" "$work/out" e "$k128" >> "$work/ta"
        time_once taskset -c "$cores" bash -c "$many" _ /bin/true >> "$work/tb"
    done
    target_row "4 KiB file x200: /bin/true x200" 1.15
fi

# Peak resident memory at every size against the target and openssl enc.
echo
echo "peak resident memory, KiB (target: at most 3072 and 0.5x openssl enc; the large sizes are above)"
printf '%-40s %10s %10s %8s\n' "case" "quarlock" "openssl" "ratio"
for msize in 0 4K 1M 16M 64M; do
    mbytes=$(( $(numfmt --from=iec "$msize") / 16 * 16 ))
    mfile=$work/mem
    head -c "$mbytes" /dev/urandom > "$mfile"
    "$q" "$mfile" "$work/mem.q" e "$k128"
    for mode in e d; do
        [ "$mode" = e ] && qin=$mfile || qin=$work/mem.q
        qk=$(peak_kib "$q" "$qin" "$work/out" "$mode" "$k128")
        if [ "$mode" = e ]; then
            ok=$(peak_kib openssl enc -aes-128-cbc -nopad -K "$k128" -iv "$iv" -in "$mfile" -out "$work/out")
        else
            ok=$(peak_kib openssl enc -d -aes-128-cbc -nopad -K "$k128" -iv "$iv" -in "$mfile" -out "$work/out")
        fi
        printf '%-40s %10s %10s %8.2f\n' "$([ $mode = e ] && echo encrypt || echo decrypt) $(numfmt --to=iec "$mbytes") to a file" \
            "$qk" "$ok" "$(echo "$qk $ok" | awk '{ print $1 / $2 }')"
    done
done
rm -f "$work/mem" "$work/mem.q" "$work/out"

# The backends in one process: slices of about 10 ms of each in turn, the median of the pair
# ratios and their range (targets: ct64 / table at least 0.25 encrypting, 0.5 decrypting).
ratio=$(realpath "${RATIO:-build-bench/bench/backend_ratio}" 2>/dev/null || true)
if [ -x "$ratio" ]; then
    echo
    echo "backends in one process, 64 KiB buffers, on core $(echo "${cores:-0}" | cut -d, -f1)"
    taskset -c "$(echo "${cores:-0}" | cut -d, -f1)" "$ratio"
fi

#!/usr/bin/env bash
# The Debian packages of the package preset's build (BUILD_DIR), made with a plain cpack into a
# scratch folder and never installed on this machine: each package's files and control fields,
# lintian (any error, warning or pedantic tag fails), the hardening of the packaged program, a
# round trip with the program from an unpacked root, the bash completion in an interactive bash on
# a pty with the bash-completion framework loaded, and the documented link lines against the
# unpacked development package. Then the shared set, built as the package-shared preset builds it:
# its packages, lintian, that the program links the shared libraries, and the link lines again.
# Skips (77) without dpkg-deb; under CI a missing lintian, bash-completion or python3 fails instead
# of skipping.
set -euo pipefail
build=$1
command -v dpkg-deb >/dev/null || { echo "dpkg-deb is not installed"; exit 77; }
for need in lintian python3 /usr/share/bash-completion/bash_completion; do
    if ! command -v "$need" >/dev/null && [ ! -e "$need" ]; then
        echo "$need is not installed"
        [ -n "${CI:-}" ] && exit 1 || exit 77
    fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
# Each package's synopsis is its own, and its long text does not repeat it.
own_descriptions() {
    local synopses=""
    for deb in "$@"; do
        local description synopsis
        description=$(dpkg-deb -f "$deb" Description)
        synopsis=$(head -1 <<<"$description")
        [ "$(sed -n 2p <<<"$description" | sed 's/^ //')" != "$synopsis" ] || fail "$deb repeats its synopsis"
        synopses+="$synopsis"$'\n'
    done
    [ -z "$(sort <<<"$synopses" | uniq -d)" ] || fail "packages share a synopsis: $(sort <<<"$synopses" | uniq -d)"
}
# The development package names every header and library it holds.
dev_lists_its_files() {
    local description
    description=$(dpkg-deb -f "$1" Description | tr '\n' ' ')
    for f in $(dpkg-deb -c "$1" | awk '{print $6}' | grep -E 'include/quarlock/|\.a$|\.so$|\.pc$' | xargs -n1 basename); do
        grep -qF "$f" <<<"$description" || fail "$1 does not name $f in its description"
    done
}
lint() {
    local status=0
    lintian --pedantic --fail-on error,warning,pedantic "$@" >"$work/lintian.log" 2>&1 || status=$?
    grep -v 'running with root privileges' "$work/lintian.log" || true
    [ "$status" -eq 0 ] || fail "lintian found errors, warnings or pedantic tags"
}
# The link lines of doc/library.md, run against an unpacked root (sysroot) holding the
# development package (and a shared set's libraries): C through pkg-config quarlock, C++ through
# pkg-config quarlock-io and through find_package; each result round-trips with the program.
link_lines() {
    local root=$1 program=$2 out=$3
    mkdir -p "$out"
    (
        export PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$root/$lib/pkgconfig
        export PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1
        cc "$source/tests/c_consumer/consumer.c" $(pkg-config --cflags --libs quarlock) -o "$out/c_app"
        c++ "$source/tests/consumer/io_consumer.cpp" $(pkg-config --cflags --libs quarlock-io) -o "$out/io_app"
    ) || fail "a pkg-config link line fails against $root"
    cmake -S "$source/tests/consumer" -B "$out/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" \
        >"$out/cmake.log" 2>&1 &&
        cmake --build "$out/cmake" >>"$out/cmake.log" 2>&1 || { cat "$out/cmake.log"; fail "find_package(quarlock) against $root"; }
    local key=000102030405060708090a0b0c0d0e0f1011121314151617
    head -c 70001 /dev/urandom >"$out/plain"
    "$out/c_app" e "$key" "$out/plain" "$out/c.enc" && "$program" "$out/c.enc" "$out/c.back" d "$key" &&
        cmp -s "$out/plain" "$out/c.back" || fail "the C program linked by pkg-config does not round-trip"
    "$out/io_app" e "$key" "$out/plain" "$out/io.enc" && "$program" "$out/io.enc" "$out/io.back" d "$key" &&
        "$out/cmake/io_consumer" d "$key" "$out/io.enc" "$out/io.back2" &&
        cmp -s "$out/plain" "$out/io.back" && cmp -s "$out/plain" "$out/io.back2" ||
        fail "the I/O programs linked by pkg-config and find_package do not round-trip"
    "$out/cmake/consumer" >/dev/null || fail "the find_package consumer fails"
}
source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt")

(cd "$build" && cpack -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
others=$(cd "$work/out" && find . -maxdepth 1 -type f ! -name '*.deb' | sed 's|^\./||' | tr '\n' ' ')
[ -z "$others" ] || fail "a plain cpack made $others besides the .deb files"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
lib=usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)

# package | section | files it must hold besides its copyright and changelog
packages=(
    "quarlock|utils|usr/bin/quarlock usr/share/man/man1/quarlock.1.gz usr/share/bash-completion/completions/quarlock"
    "libquarlock-dev|libdevel|usr/include/quarlock/cipher.hpp usr/include/quarlock/io.hpp $lib/pkgconfig/quarlock.pc $lib/cmake/quarlock/quarlockConfig.cmake $lib/cmake/quarlock/quarlockConfigVersion.cmake"
)
# The development package holds the archives the build made; a shared build
# (BUILD_SHARED_LIBS) adds the library's package, named for its SONAME, and the linker's link.
for archive in libquarlock.a libquarlock-io.a; do
    [ -z "$(find "$build" -name "$archive")" ] || packages[1]+=" $lib/$archive"
done
soname=$(find "$build" -name 'libquarlock.so.*' -type l -printf '%f\n' | sort | head -1)
if [ -n "$soname" ]; then
    packages+=("libquarlock${soname#libquarlock.so.}|libs|$lib/$soname")
    packages[1]+=" $lib/libquarlock.so"
fi
made=$(cd "$work/out" && ls ./*.deb | sed 's|^\./||' | sort | tr '\n' ' ' | sed 's/ $//')
expected=$(for p in "${packages[@]}"; do echo "${p%%|*}_${version}_$arch.deb"; done | sort | tr '\n' ' ' | sed 's/ $//')
[ "$made" = "$expected" ] || fail "cpack made $made, not $expected"

root=$work/root
: >"$work/packaged"
for p in "${packages[@]}"; do
    IFS='|' read -r name section files <<<"$p"
    deb=$work/out/${name}_${version}_$arch.deb
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' >"$work/$name.files"
    cat "$work/$name.files" >>"$work/packaged"
    for f in $files usr/share/doc/$name/copyright usr/share/doc/$name/changelog.gz; do
        grep -qxF "$f" "$work/$name.files" || { cat "$work/$name.files"; fail "$name lacks $f"; }
    done
    for field in Package:$name Version:$version Architecture:$arch Section:$section Source:quarlock \
        Priority:optional "Maintainer:The quarlock developers <quarlock@users.noreply.github.com>"; do
        [ "$(dpkg-deb -f "$deb" "${field%%:*}")" = "${field#*:}" ] || fail "$name: ${field%%:*} is not ${field#*:}"
    done
    description=$(dpkg-deb -f "$deb" Description)
    [ "$(wc -l <<<"$description")" -ge 3 ] || fail "$name has no long description"
    # The control file holds each line with one leading space.
    awk 'length($0) > 79 {exit 1}' <<<"$description" || fail "$name: a description line exceeds 80 columns"
    dpkg-deb -x "$deb" "$root"
    doc=$root/usr/share/doc/$name
    head -1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        fail "$name: copyright is not machine-readable"
    grep -qx 'License: Expat' "$doc/copyright" || fail "$name: copyright names no Expat (MIT) licence"
    gzip -t "$doc/changelog.gz" || fail "$name: changelog.gz is no gzip file"
    zcat "$doc/changelog.gz" | head -1 | grep -q "^quarlock ($version) " || fail "$name: changelog has no entry for $version"
done
[ -z "$(sort "$work/packaged" | uniq -d)" ] || fail "files in two packages: $(sort "$work/packaged" | uniq -d)"

# Whatever the build installs is in some package: a file of a component that has no package
# would be dropped by cpack without a word.
DESTDIR=$work/all cmake --install "$build" >/dev/null
(cd "$work/all" && find . ! -type d | sed 's|^\./||' | sort) >"$work/installed"
missing=$(sort "$work/packaged" | comm -23 "$work/installed" -)
[ -z "$missing" ] || fail "installed but in no package: $missing"

# gzip -n: no name or time stamp in the header (bytes 4 to 7 hold the time), for reproducibility.
for gz in "$root/usr/share/man/man1/quarlock.1.gz" "$root"/usr/share/doc/*/changelog.gz; do
    [ "$(od -An -tu4 -j4 -N4 "$gz" | tr -d ' ')" = 0 ] || fail "$gz carries a time stamp"
done
man=$(zcat "$root/usr/share/man/man1/quarlock.1.gz")
grep -q "\"quarlock $version\"" <<<"$man" || fail "the man page lacks version $version"
# The mode is a required operand: braces, as man-pages(7) asks, not brackets.
grep -qx '\.RB { d | e }' <<<"$man" || fail "the man page's synopsis does not show {d|e}"
see_also=$(sed -n '/^\.SH SEE ALSO/,/^\.SH/p' <<<"$man")
grep -q 'openssl\\-enc (1)' <<<"$see_also" || fail "SEE ALSO lacks openssl-enc(1)"
grep -q '/usr/include/quarlock/cipher\.hpp' <<<"$see_also" || fail "SEE ALSO lacks the library's header"

# The .pc names /usr, so that pkg-config drops -I/usr/include as a system directory.
pc=$root/$lib/pkgconfig
[ "$(PKG_CONFIG_PATH=$pc pkg-config --variable=prefix quarlock)" = /usr ] || fail "quarlock.pc's prefix is not /usr"
cflags=$(PKG_CONFIG_PATH=$pc pkg-config --cflags quarlock)
[ -z "$cflags" ] || fail "pkg-config --cflags quarlock prints '$cflags'"

lint "$work"/out/*.deb
own_descriptions "$work"/out/*.deb
dev_lists_its_files "$work"/out/libquarlock-dev_*.deb

# Hardening, as dpkg-buildflags asks for it: PIE, full RELRO (GNU_RELRO and BIND_NOW), the stack
# protector and fortified calls; the system's libstdc++ rather than a copy of it.
program=$root/usr/bin/quarlock
readelf -hW "$program" | grep -q 'Type: *DYN' || fail "the program is not position-independent"
dynamic=$(readelf -dW "$program")
grep -q 'FLAGS_1.*PIE' <<<"$dynamic" || fail "the program is not marked PIE"
grep -qE '\(FLAGS\).*BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || fail "the program is not linked with -z now"
# From the unpacked root, whose library a shared build's program needs.
export LD_LIBRARY_PATH=$root/$lib
ldd "$program" | grep -q 'libstdc++\.so' || fail "the program does not link the system libstdc++"
readelf -lW "$program" | grep -q GNU_RELRO || fail "the program has no RELRO segment"
symbols=$(readelf --dyn-syms -W "$program")
grep -q ' __stack_chk_fail' <<<"$symbols" || fail "the program has no stack protector"
grep -qE ' __[a-z_]+_chk(@|$)' <<<"$symbols" || fail "the program calls no fortified function"
readelf -SW "$program" | grep -qE '\.debug_|\.comment' && fail "the program is not stripped"

head -c 100000 /dev/urandom >"$work/plain"
key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
"$program" "$work/plain" "$work/enc" e "$key"
"$program" "$work/enc" "$work/back" d "$key"
[ "$(stat -c %s "$work/enc")" -eq 100016 ] || fail "the encrypted file is not 16 bytes longer"
cmp "$work/plain" "$work/back" || fail "the packaged program does not round-trip"

# The completion as a user meets it: typed into an interactive bash whose bash-completion loads it
# on demand from the unpacked package's share directory. A bound key prints the edited line.
touch "$work/somefile"
cat >"$work/bashrc" <<EOF
XDG_DATA_DIRS=$root/usr/share
source /usr/share/bash-completion/bash_completion
PATH=$root/usr/bin:\$PATH
PS1='ready> '
bind 'set show-all-if-ambiguous on'
bind 'set bell-style none'
bind -x '"\C-x": printf "\nLINE<%s>\n" "\$READLINE_LINE"'
EOF
python3 - "$work" <<'EOF' || fail "the bash completion"
import os, pty, re, select, sys, time
work = sys.argv[1]
pid, fd = pty.fork()
if pid == 0:
    os.environ.update(HOME=work, TERM="dumb", INPUTRC="/dev/null")
    os.execvp("bash", ["bash", "--noprofile", "--rcfile", work + "/bashrc", "-i"])
buffer = b""
def until(pattern, timeout=20):
    global buffer
    end = time.time() + timeout
    while True:
        m = re.search(pattern, buffer, re.S)
        if m:
            buffer = buffer[m.end():]
            return m
        left = end - time.time()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            sys.exit("no %r in %r" % (pattern, buffer[-400:]))
        buffer += os.read(fd, 4096)
until(rb"ready> ")
some = (work + "/somefile").encode()
cases = [  # typed (with a TAB) -> the line afterwards, and what must be listed
    (b"quarlock " + some[:-4], b"quarlock " + some + b" ", None),
    (b"quarlock in " + some[:-4], b"quarlock in " + some + b" ", None),
    (b"quarlock in out ", b"quarlock in out ", rb"\bd\s+e\b"),
    (b"quarlock in out e", b"quarlock in out e ", None),
    (b"quarlock in out e ", b"quarlock in out e @", None),
    (b"quarlock in out e @" + some[:-4], b"quarlock in out e @" + some, None),
]
# Readline takes the keys in the order typed and completes before it reads the next one, so
# the ^X after the TAB prints the line as the completion left it: no wait between them.
for typed, line, listed in cases:
    os.write(fd, typed + b"\t\x18")
    m = until(rb"(.*)LINE<(.*?)>\r?\n")
    if m.group(2) != line:
        sys.exit("typed %r + TAB: the line is %r, not %r" % (typed, m.group(2), line))
    if listed and not re.search(listed, m.group(1)):
        sys.exit("typed %r + TAB: %r not listed in %r" % (typed, listed, m.group(1)))
    os.write(fd, b"\x15")  # clear the line
os.write(fd, b"exit\n")
os.waitpid(pid, 0)
EOF
link_lines "$root" "$program" "$work/links"
unset LD_LIBRARY_PATH

# The shared set, as `cmake --workflow --preset package-shared` makes it (a plain cpack here).
shared=$work/shared
cmake -S "$source" -B "$shared" --preset package-shared >"$work/shared.log" 2>&1 &&
    cmake --build "$shared" -j "${QUARLOCK_PACKAGE_TEST_JOBS:-4}" >>"$work/shared.log" 2>&1 &&
    (cd "$shared" && cpack -B "$work/shared-out" >>"$work/shared.log" 2>&1) || { tail -40 "$work/shared.log"; fail "the shared set does not build"; }
shared_made=$(cd "$work/shared-out" && find . -maxdepth 1 -type f | sed 's|^\./||' | sort | tr '\n' ' ' | sed 's/ $//')
shared_expected=$(for p in quarlock libquarlock-dev libquarlock1 libquarlock-io1; do echo "${p}_${version}_$arch.deb"; done | sort | tr '\n' ' ' | sed 's/ $//')
[ "$shared_made" = "$shared_expected" ] || fail "the shared set is $shared_made, not $shared_expected"
lint "$work"/shared-out/*.deb
own_descriptions "$work"/shared-out/*.deb
dev_lists_its_files "$work"/shared-out/libquarlock-dev_*.deb
shared_root=$work/shared-root
for deb in "$work"/shared-out/*.deb; do dpkg-deb -x "$deb" "$shared_root"; done
for so in libquarlock.so.1 libquarlock-io.so.1; do
    [ -f "$shared_root/$lib/$so" ] || fail "the shared set lacks $so"
    readelf -dW "$shared_root/usr/bin/quarlock" | grep -q "NEEDED.*\[$so\]" || fail "the shared set's program does not link $so"
done
for p in quarlock libquarlock-dev; do
    depends=$(dpkg-deb -f "$work/shared-out/${p}_${version}_$arch.deb" Depends)
    for needed in libquarlock1 libquarlock-io1; do
        grep -q "$needed (= $version)" <<<"$depends" || fail "$p does not depend on $needed (= $version): $depends"
    done
done
export LD_LIBRARY_PATH=$shared_root/$lib
link_lines "$shared_root" "$shared_root/usr/bin/quarlock" "$work/shared-links"
echo "packages $made and the shared set $shared_made: files, fields, lintian, hardening, round trip, completion and link lines fine"

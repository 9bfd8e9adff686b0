#!/usr/bin/env bash
# Installs rvx from a clean optimised build into a scratch prefix and checks
# what lands there (the program, its manual page, its bash completion); then
# builds the Debian package, installs it with dpkg (as root), runs the
# README's examples with the installed rvx on the sample image and removes
# the package again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test

build=build-package
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DRVX_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target rvx >/dev/null

fail() { echo "package test: $*" >&2; exit 1; }

# --- cmake --install into a prefix
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/rvx share/man/man1/rvx.1 share/bash-completion/completions/rvx; do
  [ -e "$prefix/$f" ] || fail "cmake --install put no $f"
done
"$prefix/bin/rvx" --version | grep -q '^RVX Ver' || fail "installed rvx --version"

# The manual page formats without a warning and has a whatis entry.
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/rvx.1" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man --warnings: $warnings"
lexgrog "$prefix/share/man/man1/rvx.1" >/dev/null || fail "lexgrog finds no NAME section"

# The completion: command words, images by extension, folders for G.
mkdir -p "$work/c/out"
touch "$work/c/disk.hdi" "$work/c/notes.txt"
completions() {
  (cd "$work/c" && bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _rvx; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$prefix/share/bash-completion/completions/rvx" "$@" | sort | tr '\n' ' ')
}
[ "$(completions rvx B)" = "BG BP " ] || fail "completion of command words: $(completions rvx B)"
[ "$(completions rvx '')" = "--help --version BG BP D G P PL disk.hdi out " ] || fail "completion of the first word: $(completions rvx '')"
[ "$(completions rvx G '')" = "disk.hdi out " ] || fail "completion of images: $(completions rvx G '')"
[ "$(completions rvx G disk.hdi 0 '')" = "out " ] || fail "completion of G's folder: $(completions rvx G disk.hdi 0 '')"

# --- the Debian package
(cd "$build" && cpack -G DEB >/dev/null 2>&1) || fail "cpack -G DEB"
deb=$(ls "$build"/rvx_*.deb)
listing=$(dpkg-deb -c "$deb")
for f in ./usr/bin/rvx ./usr/share/man/man1/rvx.1 ./usr/share/bash-completion/completions/rvx; do
  grep -q " $f\$" <<<"$listing" || fail "the package holds no $f"
done
if [ "$(id -u)" -ne 0 ]; then
  echo "package test: not root, the package was built but not installed" >&2
  exit 0
fi
dpkg -i "$deb" >/dev/null
trap 'dpkg -r rvx >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
[ "$(command -v rvx)" = /usr/bin/rvx ] || fail "dpkg -i installed no /usr/bin/rvx"

# The README's examples on the sample disk (a PC-98 HDI of two partitions).
bash scripts/make_sample.sh "$work/sample" >/dev/null
cd "$work/sample"
cp sample.hdi disk.hdi
run() { rvx "$@" >"$work/out.txt" || fail "rvx $* exited with $?: $(iconv -f CP932 -t UTF-8 <"$work/out.txt")"; }
run disk.hdi
run disk.hdi 0
run disk.hdi 0 'DOS\'
mkdir out
run G disk.hdi 0 DOS ./out
cmp out/DOS/README.TXT files/HELLO.TXT || fail "G got other bytes"
printf 'notes\r\n' >notes.txt
mkdir -p WORK photos && printf 'a picture\n' >'photos/Summer holiday.jpg'
run P disk.hdi 1 ./WORK
run P disk.hdi 1 ./notes.txt 'WORK'
run PL disk.hdi 1 ./photos
run D disk.hdi 1 'WORK\NOTES.TXT'
run BG disk.hdi 1 part1.img
run BP disk.hdi 1 part1.img
fsck.fat -n part1.img >/dev/null || fail "fsck.fat of the partition after the examples"
MTOOLS_SKIP_CHECK=1 mdir -i part1.img ::/photos | grep -q 'Summer holiday.jpg' || fail "PL kept no long name"
rvx disk.hdi | iconv -f CP932 -t UTF-8 | grep -q 'DATA' || fail "the partition list through iconv"
echo "package test: install, manual page, completion and Debian package ok"

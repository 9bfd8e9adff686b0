#!/usr/bin/env bash
# Installs rvx from a clean optimised build into a scratch prefix and checks
# what lands there (the program, its manual page, its bash completion, the
# copyright and changelog); then builds the Debian package, checks it with
# lintian, installs it with dpkg (as root), runs the README's examples with
# the installed rvx on the sample image and removes the package again.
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
installed=(bin/rvx share/man/man1/rvx.1.gz share/bash-completion/completions/rvx
           share/doc/rvx/copyright share/doc/rvx/changelog.gz)
for f in "${installed[@]}"; do
  [ -e "$prefix/$f" ] || fail "cmake --install put no $f"
done
"$prefix/bin/rvx" --version | grep -q '^RVX Ver' || fail "installed rvx --version"

# The manual page formats without a warning and has a whatis entry.
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/rvx.1.gz" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man --warnings: $warnings"
lexgrog "$prefix/share/man/man1/rvx.1.gz" >/dev/null || fail "lexgrog finds no NAME section"
cmp -s <(gzip -dc "$prefix/share/man/man1/rvx.1.gz") dist/rvx.1 || fail "the installed manual page is not dist/rvx.1"

# The installed completion registers itself for rvx and completes there
# (what it offers is tested in tests/cli/completion_test.cpp).
completion=$prefix/share/bash-completion/completions/rvx
[ "$(bash -c 'source "$1"; complete -p rvx' _ "$completion")" = "complete -F _rvx rvx" ] ||
  fail "the installed completion registers no function for rvx"
mkdir "$work/empty"
offered=$(cd "$work/empty" && bash -c 'source "$1"; COMP_WORDS=("$2" b); COMP_CWORD=1; _rvx; echo "${COMPREPLY[*]}"' _ "$completion" "$prefix/bin/rvx")
[ "$offered" = "bg bp" ] || fail "the installed completion of b: $offered"

# --- the Debian package
(cd "$build" && cpack -G DEB >/dev/null 2>&1) || fail "cpack -G DEB"
deb=$(ls "$build"/rvx_*.deb)
listing=$(dpkg-deb -c "$deb")
for f in "${installed[@]}" share/lintian/overrides/rvx; do
  grep -q " ./usr/$f\$" <<<"$listing" || fail "the package holds no /usr/$f"
done
[ "$(dpkg-deb -f "$deb" Version)" = "$(dpkg-parsechangelog -l dist/changelog -S Version)" ] ||
  fail "the package's version is not the changelog's"
# Debian's package checker: no error and no warning (a deliberate one is
# overridden in dist/lintian-overrides, with its reason).
if command -v lintian >/dev/null; then
  report=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian: $report"
  report=$(grep -v '^running with root privileges' <<<"$report" || true)
  [ -z "$report" ] || echo "package test: lintian: $report" >&2
else
  echo "package test: lintian SKIPPED (not installed)" >&2
fi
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

#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan + coverage) in
# build-fuzz/ and runs them on seed corpora made from small real images.
#
#   scripts/fuzz.sh --ci                 bounded run of every target: fixed
#                                        seed, fresh corpus, 25 s each
#   scripts/fuzz.sh [--time S] [--jobs N] [TARGET...]
#                                        a local campaign (default: every
#                                        target for 10 minutes, one job);
#                                        the corpus grows in
#                                        build-fuzz/corpus/TARGET
#
# Targets: detect, partitions, mount, sidecar, text, vmdk_descriptor,
# lvm2_metadata, lzhuf, xml, qcow. A crash, leak, hang, memory blow-up or
# broken rule leaves its input in build-fuzz/artifacts/ and makes
# the script fail. Reproduce one with build-fuzz/tests/fuzz/fuzz_TARGET FILE;
# keep it as a regression with `xxd -p FILE > tests/fuzz/regressions/TARGET/NAME.hex`.
set -euo pipefail
cd "$(dirname "$0")/.."

ci=0
seconds=600
jobs=1
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --ci) ci=1; seconds=25 ;;
    --time) seconds=$2; shift ;;
    --jobs) jobs=$2; shift ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
[ ${#targets[@]} -gt 0 ] || targets=(detect partitions mount sidecar text vmdk_descriptor lvm2_metadata lzhuf xml qcow)

build=build-fuzz
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
  -DRVX_SANITIZE=ON -DRVX_FUZZ=ON -DRVX_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_targets

seeds=$build/seeds
rm -rf "$seeds"
bash tests/fuzz/make_seeds.sh "$seeds" "$build/tests/fuzz/rvx_seed_pack"
mkdir -p "$build/artifacts"

dictionary() {
  case "$1" in
    detect) echo tests/fuzz/detect.dict ;;
    mount|partitions) echo tests/fuzz/fat.dict ;;
    xml) echo tests/fuzz/xml.dict ;;
  esac
}
# The largest single allocation allowed: a packed disk is at most 256 MiB
# (64 MiB for a mounted volume, whose allocation table may fill it).
malloc_limit() {
  case "$1" in
    detect) echo 512 ;;
    mount) echo 96 ;;
    *) echo 64 ;;
  esac
}
max_len() {
  case "$1" in
    sidecar) echo 1024 ;;
    text) echo 4096 ;;
    vmdk_descriptor) echo 140000 ;;
    lvm2_metadata) echo 4096 ;;
    lzhuf) echo 70000 ;;
    xml) echo 1048576 ;;
    qcow) echo 262144 ;;
    detect) echo 131072 ;;
    *) echo 65536 ;;
  esac
}

failed=()
for target in "${targets[@]}"; do
  binary=$build/tests/fuzz/fuzz_$target
  [ -x "$binary" ] || { echo "no fuzz target $target" >&2; exit 2; }
  if [ $ci -eq 1 ]; then
    corpus=$(mktemp -d)
  else
    corpus=$build/corpus/$target
    mkdir -p "$corpus"
  fi
  options=(-seed=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb="$(malloc_limit "$target")"
           -max_len="$(max_len "$target")" -artifact_prefix="$build/artifacts/$target-" -print_final_stats=1)
  dict=$(dictionary "$target")
  [ -z "$dict" ] || options+=(-dict="$dict")
  [ "$jobs" -le 1 ] || options+=(-jobs="$jobs" -workers="$jobs")
  echo "== fuzz_$target: ${seconds}s"
  if ! "$binary" "${options[@]}" "$corpus" "$seeds/$target" >"$build/fuzz_$target.log" 2>&1; then
    failed+=("$target")
    grep -E 'ERROR|rvx fuzz:|SUMMARY|Test unit written|artifact' "$build/fuzz_$target.log" | head -20 >&2 || true
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$build/fuzz_$target.log" || true
  [ $ci -eq 0 ] || rm -rf "$corpus"
done

echo "fuzz: $(( ${#targets[@]} - ${#failed[@]} )) passed, ${#failed[@]} failed"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]} (inputs in $build/artifacts, logs in $build/fuzz_*.log)" >&2
  exit 1
fi

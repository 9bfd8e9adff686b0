#!/usr/bin/env bash
# Installs what is missing, builds rvx, generates a small PC-98 hard-disk
# image (HDI) with two named FAT16 partitions (scripts/make_sample.sh) and
# runs rvx on it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
bash scripts/build.sh

out=build/sample
bash scripts/make_sample.sh "$out"
rvx=build/cli/rvx
hdi="$out/sample.hdi"

# rvx prints Shift_JIS; converted here for a UTF-8 terminal.
show() {
  echo "\$ rvx $*"
  "$rvx" "$@" | iconv -f CP932 -t UTF-8
}
set -o pipefail
show "$hdi"
show "$hdi" 0

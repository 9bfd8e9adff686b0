#!/usr/bin/env bash
# Builds rvx (optimised) into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DRVX_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target rvx

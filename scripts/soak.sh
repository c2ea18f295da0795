#!/usr/bin/env bash
# The seeded soak on demand: scripts/soak.sh [first] [count] [jobs]
# Runs seeds first..first+count-1 (default 0, 100000) on jobs threads (default: the cores) with
# a Release build without sanitizers, prints the rate and how often each course occurred, and
# writes each failing seed with its shrunk scenario to build/soak/soak-failures.txt.
# SOAK_SANITIZE=1 uses the ASan and UBSan build instead; SOAK_STRICT=1 counts the exempt
# runs (no program could keep its promise there) as failures. One seed alone, with its calls: build/soak/soak_runner --replay SEED
set -euo pipefail
cd "$(dirname "$0")/.."

first=${1:-0}
count=${2:-100000}
jobs=${3:-$(nproc)}
if [[ "${SOAK_SANITIZE:-0}" == 1 ]]; then
  build=build/soak-sanitized
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DRD_SANITIZE=ON >/dev/null
else
  build=build/soak
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DRD_SANITIZE=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target soak_runner >/dev/null
"$build/soak_runner" "$first" "$count" "$jobs" "$build/soak-failures.txt"

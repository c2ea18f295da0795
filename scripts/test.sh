#!/usr/bin/env bash
# Runs every test: the simulated desktop on Linux (under ASan and UBSan), then the Win32 build
# under Wine. Installs what is missing first.
set -euo pipefail
src=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd)
cd "$src"

scripts/deps.sh linux win32

echo "== Linux: simulated desktop (ASan, UBSan)"
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)"
ctest --preset linux -j "$(nproc)"

echo "== Win32 under Wine"
scripts/test-win32.sh

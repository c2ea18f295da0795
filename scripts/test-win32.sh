#!/usr/bin/env bash
# Builds the Win32 side with mingw-w64 (preset mingw, build/mingw) and runs its tests under
# Wine, side by side: each test has a prefix, a wineserver and a display of its own.
#   scripts/test-win32.sh [ctest arguments...]
# Exits with ctest's status.
set -euo pipefail
src=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd)
cd "$src"

scripts/deps.sh win32
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "$(nproc)"
ctest --preset mingw -j "$(nproc)" "$@"

#!/usr/bin/env bash
# Runs every test: the simulated desktop on Linux (under ASan and UBSan) and the Win32 build
# under Wine, side by side; the Linux part's output follows the Win32 part's. Installs what is
# missing first. Exits non-zero when either part fails.
set -euo pipefail
src=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd)
cd "$src"

scripts/deps.sh linux win32

# The Wine template prefix takes longest to make and depends on nothing: it goes first.
cmake --preset mingw >/dev/null
scripts/wine-run --build-dir build/mingw --prepare &
template=$!

mkdir -p build
linux_log=build/test-linux.log
(
    cmake --preset linux >/dev/null
    cmake --build --preset linux -j "$(nproc)"
    ctest --preset linux -j "$(nproc)"
) >"$linux_log" 2>&1 &
linux=$!

# The Win32 build compiles meanwhile; listing its test programs waits for the template.
echo "== Win32 under Wine"
win32_status=0
scripts/test-win32.sh || win32_status=$?
wait "$template" || win32_status=$?

linux_status=0
wait "$linux" || linux_status=$?
echo "== Linux: simulated desktop (ASan, UBSan)"
cat "$linux_log"

[ "$win32_status" -eq 0 ] || echo "test: the Win32 tests failed" >&2
[ "$linux_status" -eq 0 ] || echo "test: the Linux tests failed" >&2
[ "$win32_status" -eq 0 ] && [ "$linux_status" -eq 0 ]

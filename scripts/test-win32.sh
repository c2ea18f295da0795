#!/usr/bin/env bash
# Builds the Win32 side with mingw-w64 and runs its tests under Wine, one at a time.
#   scripts/test-win32.sh [build-dir]      (default: build/mingw)
# Exits with ctest's status; the Wine environment is torn down whatever happens.
set -uo pipefail
src=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd)
build=${1:-$src/build/mingw}

"$src/scripts/deps.sh" win32 || exit 1
cmake -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=Release || exit 1
cmake --build "$build" -j "$(nproc)" || exit 1

set --  # sourced with no arguments, it only defines its functions
# shellcheck source=wine-env.sh
. "$src/scripts/wine-env.sh"
trap 'rd_wine_down' EXIT
trap 'exit 130' INT TERM
rd_wine_up "$build" || exit 1

cd "$build" || exit 1
ctest --output-on-failure -j1
status=$?
exit "$status"

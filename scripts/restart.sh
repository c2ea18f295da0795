#!/usr/bin/env bash
# One restart, end to end, under Wine: builds the Win32 side, installs the test server into
# "C:\Program Files\Domivane Test" of a private prefix, starts it (show code 1), runs
# RestartDomivane.exe with this script's arguments, and reports which server processes ran.
#   scripts/restart.sh [minutes]        e.g. scripts/restart.sh 0.1
# DOMIVANE_BEHAVIOUR chooses how the test server reacts: orderly (default), close, stubborn,
# or "late <ms>". The build tree is build/demo, or $RD_DEMO_BUILD.
set -uo pipefail
src=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd)
build=${RD_DEMO_BUILD:-$src/build/demo}
behaviour=${DOMIVANE_BEHAVIOUR:-orderly}

"$src/scripts/deps.sh" win32 || exit 1
cmake -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
cmake --build "$build" -j "$(nproc)" --target RestartDomivane e2e_lab_tool >/dev/null || exit 1

# Sourced with no arguments, it only defines its functions.
args=("$@")
set --
# shellcheck source=wine-env.sh
. "$src/scripts/wine-env.sh"
set -- "${args[@]}"
trap 'rd_wine_down' EXIT
trap 'exit 130' INT TERM
rd_wine_up "$build" || exit 1
# A fresh wineserver: Wine would keep a killed server's class registration otherwise.
rd_wineserver_stop

lab="$build/tests/e2e/DomivaneLab.exe"
echo "== installing and starting the test server (behaviour: $behaviour)"
# shellcheck disable=SC2086  # "late <ms>" is two words on purpose
wine "$lab" setup $behaviour || exit 1

echo "== RestartDomivane.exe $*"
start=$(date +%s)
wine "$build/RestartDomivane.exe" "$@"
echo "RestartDomivane.exe ended by itself after $(( $(date +%s) - start )) s"

echo "== what happened"
wine "$lab" report
status=$?
wine "$lab" teardown >/dev/null
exit "$status"

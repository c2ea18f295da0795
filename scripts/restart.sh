#!/usr/bin/env bash
# Real restarts of the bundled test server under Wine, each shown as a timeline.
#   scripts/restart.sh              three courses, each with an allowance of 0.1 minutes:
#                                   orderly exit, exit on the close request, forced termination
#   scripts/restart.sh [minutes]    one run with that argument (none: the program's default)
# DOMIVANE_BEHAVIOUR chooses how the test server reacts in a single run: orderly (default),
# close, stubborn, or "late <ms>", optionally with "busy <ms>" (it turns every call away for that
# long after its start); set, it makes a run without arguments a single run too.
# The server is installed into "C:\Program Files\Domivane Test" of a private prefix; each run
# gets a fresh wineserver. The build tree is build/demo (preset demo).
set -euo pipefail
src=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd)
cd "$src"
build=$src/build/demo

scripts/deps.sh win32
echo "Building RestartDomivane.exe and the test server in $build ..."
cmake --preset demo >/dev/null
cmake --build --preset demo -j "$(nproc)" >/dev/null

# shellcheck source=scripts/wine-env.sh
. scripts/wine-env.sh
trap 'rd_wine_down' EXIT
trap 'exit 130' INT TERM
echo "Preparing the Wine prefix $build/wine (the first time takes a minute) ..."
rd_wine_up "$build/wine"

lab="$build/tests/e2e/DomivaneLab.exe"
# Wine's Z: drive is the Unix root.
winpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }

describe() {
    case "$1" in
        orderly)  echo "The test server exits by itself 0.2 s after it is told to shut down." ;;
        close)    echo "The test server ignores shutdown, but leaves when its window is asked to close." ;;
        stubborn) echo "The test server ignores both shutdown and the close request." ;;
        late*)    echo "The test server exits ${1#late } ms after it is told to shut down." ;;
        busy*)    echo "The test server turns every call away for ${1#busy } ms after its start, then exits 0.2 s after it is told to shut down." ;;
        *)        echo "The test server's behaviour: $1." ;;
    esac
}

# course <heading> <behaviour> [arguments of RestartDomivane.exe...]
course() {
    local heading=$1 behaviour=$2 status=0
    local setup_log="$build/restart-setup.log" trace="$build/restart-trace.txt"
    shift 2
    echo
    echo "== $heading"
    echo "  $(describe "$behaviour")"
    echo "  Running: RestartDomivane.exe${*:+ $*}"
    # A fresh wineserver: Wine would keep a killed server's class registration otherwise.
    rd_wineserver_stop
    # Into a file, not a pipe: the server it starts inherits the output and would hold a pipe
    # open. "late <ms>" and "busy <ms>" are two words on purpose.
    # shellcheck disable=SC2086
    if ! wine "$lab" setup $behaviour >"$setup_log" 2>&1; then
        cat "$setup_log"
        wine "$lab" teardown >/dev/null || true
        return 1
    fi
    # Wine's trace of the program's WMI queries: the record from which the checks are counted.
    # shellcheck disable=SC2094  # winpath only spells the name
    WINEDEBUG=+timestamp,+pid,+wbemdisp,+debugstr \
        wine "$lab" run --trace "$(winpath "$trace")" "$(winpath "$build/RestartDomivane.exe")" "$@" 2>"$trace" ||
        status=$?
    wine "$lab" teardown >/dev/null || true
    return "$status"
}

if [ $# -eq 0 ] && [ -z "${DOMIVANE_BEHAVIOUR-}" ]; then
    failed=0
    course "Course 1 of 3: orderly exit" orderly 0.1 || failed=$((failed + 1))
    course "Course 2 of 3: exit on the close request" close 0.1 || failed=$((failed + 1))
    course "Course 3 of 3: forced termination" stubborn 0.1 || failed=$((failed + 1))
    echo
    if [ "$failed" -eq 0 ]; then
        echo "All three courses restarted the server as expected."
    else
        echo "$failed of the three courses did not go as expected."
    fi
    [ "$failed" -eq 0 ]
    exit
fi
course "One restart" "${DOMIVANE_BEHAVIOUR:-orderly}" "$@"

#!/usr/bin/env bash
# Real restarts of the bundled test server under Wine, each shown as a timeline.
#   scripts/restart.sh              three courses, each with an allowance of 0.1 minutes:
#                                   orderly exit, exit on the close request, forced termination
#   scripts/restart.sh [minutes]    one run with that argument (none: the program's default)
# DOMIVANE_BEHAVIOUR chooses how the test server reacts in a single run: orderly (default),
# close, stubborn, "late <ms>" or hang, optionally with "busy <ms>" (it turns every call away for
# that long after its start), nowindow, slash, short, othertitle or "drive <letter>" (see
# tests/e2e/server/domivane_server.cpp); set, it makes a run without arguments a single run too.
# The server is installed into "C:\Program Files\Domivane Test" of a private prefix; each run
# gets a fresh wineserver. The build tree is build/demo (preset demo).
# The arguments are joined by blanks into the argument text: one quoted word keeps its blanks,
# tabs and quotes ($'\t2\t', '"2"'). More of the setting, for a single run:
#   DOMIVANE_FOLDER        the installation folder instead ('C:\Domivane & Co (x86)'; a \\?\
#                          path for a name that ends in a dot or a blank)
#   DOMIVANE_REGISTERED=0  the server's class is not registered
#   DOMIVANE_RUNNING=0     no server runs beforehand
#   DOMIVANE_DECOY         above or below: another program's window with "Domivane notes.txt",
#                          or DOMIVANE_DECOY_TITLE, as its title, of class Notepad or
#                          DOMIVANE_DECOY_CLASS (a title or class alone puts it above)
#   DOMIVANE_BACKUP=1      a Domivane.exe of another folder runs too, with a window; =first
#                          starts it before the server
#   DOMIVANE_TWICE=1       a second instance of the server runs from its folder
#   DOMIVANE_DECIMAL       the user's decimal separator (Control Panel), for instance ","
#   DOMIVANE_COMMAND_LINE  the program's whole command line as written (its name too), in place
#                          of the quoted path and the arguments
#   DOMIVANE_PROGRAM_FOLDER  a folder of the prefix that the program is copied into and run from
#   DOMIVANE_GIVE_UP       seconds after which a run still going is shown and ended
#   DOMIVANE_PREFIX        a Wine prefix of its own (made from build/demo/wine), so that runs may
#                          go side by side
set -euo pipefail
src=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd)
cd "$src"
build=$src/build/demo

scripts/deps.sh win32
echo "Building RestartDomivane.exe and the test server in $build ..."
mkdir -p "$build"
# Runs side by side (DOMIVANE_PREFIX) share the build tree: one builds while the others wait.
(
    flock 9
    cmake --preset demo >/dev/null
    cmake --build --preset demo -j "$(nproc)" >/dev/null
) 9>"$build.lock"

# shellcheck source=scripts/wine-env.sh
. scripts/wine-env.sh
trap 'rd_wine_down' EXIT
trap 'exit 130' INT TERM
prefix=${DOMIVANE_PREFIX:-$build/wine}
if [ "$prefix" != "$build/wine" ] && [ ! -e "$prefix" ]; then
    rd_wine_vars "$build/wine"
    if ! rd_wine_prefix_ready; then
        rd_wine_up "$build/wine"
        rd_wine_down
    fi
    mkdir -p "$prefix"
    rd_wine_clone_prefix "$build/wine" "$prefix"
fi
echo "Preparing the Wine prefix $prefix (the first time takes a minute) ..."
rd_wine_up "$prefix"

lab="$build/tests/e2e/DomivaneLab.exe"
folder=()
[ -n "${DOMIVANE_FOLDER-}" ] && folder=(--folder "$DOMIVANE_FOLDER")
setup=()
[ "${DOMIVANE_REGISTERED-1}" = 0 ] && setup+=(--unregistered)
[ "${DOMIVANE_RUNNING-1}" = 0 ] && setup+=(--not-running)
[ -n "${DOMIVANE_DECOY-}" ] && setup+=(--decoy "$DOMIVANE_DECOY")
[ -n "${DOMIVANE_DECOY_TITLE-}" ] && setup+=(--decoy-title "$DOMIVANE_DECOY_TITLE")
[ -n "${DOMIVANE_DECOY_CLASS-}" ] && setup+=(--decoy-class "$DOMIVANE_DECOY_CLASS")
[ "${DOMIVANE_BACKUP-0}" = 1 ] && setup+=(--backup)
[ "${DOMIVANE_BACKUP-0}" = first ] && setup+=(--backup-first)
[ "${DOMIVANE_TWICE-0}" = 1 ] && setup+=(--twice)
[ -n "${DOMIVANE_DECIMAL-}" ] && setup+=(--decimal "$DOMIVANE_DECIMAL")
run=()
[ -n "${DOMIVANE_COMMAND_LINE-}" ] && run+=(--command-line "$DOMIVANE_COMMAND_LINE")
[ -n "${DOMIVANE_GIVE_UP-}" ] && run+=(--give-up-after "$DOMIVANE_GIVE_UP")
[ -n "${DOMIVANE_PROGRAM_FOLDER-}" ] && run+=(--program-folder "$DOMIVANE_PROGRAM_FOLDER")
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
    local setup_log="$prefix.setup.log" trace="$prefix.trace.txt"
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
    if ! wine "$lab" "${folder[@]}" setup "${setup[@]}" $behaviour >"$setup_log" 2>&1; then
        cat "$setup_log"
        wine "$lab" "${folder[@]}" teardown >/dev/null || true
        return 1
    fi
    sed 's/^/  Setup: /' "$setup_log"
    # Wine's trace of the program's WMI queries: the record from which the checks are counted.
    # shellcheck disable=SC2094  # winpath only spells the name
    WINEDEBUG=+timestamp,+pid,+wbemdisp,+debugstr \
        wine "$lab" "${folder[@]}" run "${run[@]}" --trace "$(winpath "$trace")" \
        "$(winpath "$build/RestartDomivane.exe")" "$@" 2>"$trace" || status=$?
    wine "$lab" "${folder[@]}" teardown >/dev/null || true
    return "$status"
}

if [ $# -eq 0 ] && [ -z "${DOMIVANE_BEHAVIOUR-}" ] && [ ${#folder[@]} -eq 0 ] && [ ${#setup[@]} -eq 0 ] &&
    [ ${#run[@]} -eq 0 ]; then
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

# Wine environment of one build tree: a private prefix <build>/wine and a private Xvfb display.
#
#   . scripts/wine-env.sh <build-dir>   exports WINEPREFIX, WINEARCH, WINEDEBUG,
#                                       WINEDLLOVERRIDES and DISPLAY, prepares the prefix once
#   rd_wine_down                        stops this prefix's wineserver and the Xvfb started here
#
# Sourced without a build tree as its argument it only defines the functions; a script that
# sources it with no arguments passes on its own, so only a folder that holds a
# CMakeCache.txt counts. It never touches another prefix's wineserver or an X server it did
# not start.

rd_wine_vars() {  # <build-dir>
    local build
    build=$(cd "$1" 2>/dev/null && pwd) || { echo "wine-env: no build folder $1" >&2; return 1; }
    export WINEPREFIX="$build/wine"
    export WINEARCH=win32
    export WINEDEBUG=-all
    # No Mono or Gecko installer dialog, ever.
    export WINEDLLOVERRIDES="mscoree,mshtml="
}

rd_xvfb_start() {
    local fd_file i
    fd_file=$(mktemp) || return 1
    # -displayfd: the server picks a free display itself and writes its number.
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fd_file" >/dev/null 2>&1 &
    RD_XVFB_PID=$!
    for i in $(seq 1 100); do
        [ -s "$fd_file" ] && break
        kill -0 "$RD_XVFB_PID" 2>/dev/null || break
        sleep 0.1
    done
    if [ ! -s "$fd_file" ]; then
        rm -f "$fd_file"
        kill "$RD_XVFB_PID" 2>/dev/null
        unset RD_XVFB_PID
        echo "wine-env: Xvfb did not start" >&2
        return 1
    fi
    export DISPLAY=":$(head -n1 "$fd_file" | tr -d '[:space:]')"
    export RD_XVFB_PID
    rm -f "$fd_file"
}

rd_xvfb_stop() {
    if [ -n "${RD_XVFB_PID-}" ]; then
        kill "$RD_XVFB_PID" 2>/dev/null
        wait "$RD_XVFB_PID" 2>/dev/null
        unset RD_XVFB_PID
    fi
}

rd_wineserver_stop() {
    [ -n "${WINEPREFIX-}" ] || return 0
    wineserver -k >/dev/null 2>&1
    wineserver -w >/dev/null 2>&1
    return 0
}

# Creates the prefix once; later calls see the marker and return at once.
rd_wine_prepare_prefix() {
    local marker="$WINEPREFIX/.rd-prefix-ready-2"
    [ -f "$marker" ] && return 0
    mkdir -p "$WINEPREFIX" || return 1
    (
        flock 9
        [ -f "$marker" ] && exit 0
        wineboot --init >/dev/null 2>&1 || exit 1
        wineserver -w
        wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
            >/dev/null 2>&1 || exit 1
        # With no window manager on Xvfb, hiding or destroying a managed window waits two
        # seconds for a withdrawal that never comes. Unmanaged windows keep Wine's own z-order.
        wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f \
            >/dev/null 2>&1 || exit 1
        wineserver -k >/dev/null 2>&1
        wineserver -w
        touch "$marker"
    ) 9>"$WINEPREFIX.lock"
}

rd_wine_up() {  # <build-dir>
    rd_wine_vars "$1" || return 1
    if [ -z "${RD_XVFB_PID-}" ]; then
        rd_xvfb_start || return 1
    fi
    # Tells scripts/wine-run that this prefix has a display already.
    export RD_WINE_DISPLAY_PREFIX="$WINEPREFIX"
    rd_wine_prepare_prefix || { echo "wine-env: could not prepare $WINEPREFIX" >&2; return 1; }
}

rd_wine_down() {
    rd_wineserver_stop
    rd_xvfb_stop
    unset RD_WINE_DISPLAY_PREFIX
}

if [ $# -gt 0 ] && [ -f "$1/CMakeCache.txt" ]; then
    rd_wine_up "$1"
fi

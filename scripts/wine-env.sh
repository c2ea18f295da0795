#!/usr/bin/env bash
# Functions for a private Wine environment; sourced, never run: it only defines them.
#
#   rd_wine_vars PREFIX           exports WINEPREFIX (absolute), WINEARCH, WINEDEBUG, WINEDLLOVERRIDES
#   rd_wine_prepare_prefix        creates $WINEPREFIX once (wineboot and our settings)
#   rd_wine_prefix_ready          true once it has
#   rd_wine_clone_prefix TPL DIR  makes DIR a prefix of its own from the prepared prefix TPL
#   rd_xvfb_start, rd_xvfb_stop   a private Xvfb display (exports DISPLAY)
#   rd_wineserver_stop            stops the wineserver of $WINEPREFIX and waits for it
#   rd_wine_up PREFIX, rd_wine_down   all of the above for a script that runs several programs
#
# Nothing here touches another prefix's wineserver or an X server it did not start.

rd_wine_vars() {  # <prefix>
    mkdir -p "$1" || return 1
    WINEPREFIX=$(cd "$1" && pwd) || return 1
    export WINEPREFIX
    export WINEARCH=win32
    export WINEDEBUG=-all
    # No Mono or Gecko installer dialog, ever.
    export WINEDLLOVERRIDES="mscoree,mshtml="
}

rd_xvfb_start() {
    local fd_file
    fd_file=$(mktemp) || return 1
    # -displayfd: the server picks a free display itself and writes its number.
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fd_file" >/dev/null 2>&1 &
    RD_XVFB_PID=$!
    for _ in $(seq 1 100); do
        [ -s "$fd_file" ] && break
        kill -0 "$RD_XVFB_PID" 2>/dev/null || break
        sleep 0.1
    done
    if [ ! -s "$fd_file" ]; then
        rm -f "$fd_file"
        kill "$RD_XVFB_PID" 2>/dev/null || true
        unset RD_XVFB_PID
        echo "wine-env: Xvfb did not start" >&2
        return 1
    fi
    DISPLAY=":$(head -n1 "$fd_file" | tr -d '[:space:]')"
    export DISPLAY
    export RD_XVFB_PID
    rm -f "$fd_file"
}

rd_xvfb_stop() {
    if [ -n "${RD_XVFB_PID-}" ]; then
        kill "$RD_XVFB_PID" 2>/dev/null || true
        wait "$RD_XVFB_PID" 2>/dev/null || true
        unset RD_XVFB_PID
    fi
}

rd_wineserver_stop() {
    [ -n "${WINEPREFIX-}" ] || return 0
    # Fails when no wineserver runs for the prefix: nothing to stop then.
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
}

rd_wine_prefix_ready() { [ -f "$WINEPREFIX/.rd-prefix-ready-2" ]; }

# Creates the prefix once; later calls see the marker and return at once. Needs DISPLAY.
rd_wine_prepare_prefix() {
    local marker="$WINEPREFIX/.rd-prefix-ready-2"
    [ -f "$marker" ] && return 0
    mkdir -p "$WINEPREFIX" || return 1
    (
        flock 9
        [ -f "$marker" ] && exit 0
        wineboot --init >/dev/null 2>&1 || exit 1
        wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
            >/dev/null 2>&1 || exit 1
        # With no window manager on Xvfb, hiding or destroying a managed window waits two
        # seconds for a withdrawal that never comes. Unmanaged windows keep Wine's own z-order.
        wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f \
            >/dev/null 2>&1 || exit 1
        # Ending the wineserver writes the registry out.
        wineserver -k >/dev/null 2>&1 || true
        wineserver -w
        grep -q '"Managed"="N"' "$WINEPREFIX/user.reg" || exit 1
        touch "$marker"
    ) 9>"$WINEPREFIX.lock"
}

# A prefix of its own in a few milliseconds instead of a wineboot: the programs, libraries and
# national-language tables, which Wine only reads once the prefix exists, are hard links to
# the template's; everything else (the registry, win.ini, ...) Wine may rewrite in place, so
# that is copied.
rd_wine_clone_prefix() {  # <template> <empty folder>
    local template=$1 copy=$2
    cp -al "$template/." "$copy/" || return 1
    (
        cd "$template" &&
            find . -type f ! \( -path './drive_c/windows/*' \( -iname '*.dll' -o -iname '*.exe' \
                -o -iname '*.drv' -o -iname '*.sys' -o -iname '*.nls' -o -iname '*.ocx' \
                -o -iname '*.acm' -o -iname '*.cpl' -o -iname '*.tlb' -o -iname '*.vxd' \) \) -print0 |
            xargs -0 -r cp -p --parents --remove-destination -t "$copy"
    )
}

rd_wine_up() {  # <prefix>
    rd_wine_vars "$1" || return 1
    if [ -z "${RD_XVFB_PID-}" ]; then
        rd_xvfb_start || return 1
    fi
    rd_wine_prepare_prefix || { echo "wine-env: could not prepare $WINEPREFIX" >&2; return 1; }
}

rd_wine_down() {
    rd_wineserver_stop
    rd_xvfb_stop
}

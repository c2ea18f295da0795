#!/usr/bin/env bash
# Measures what a restart costs against the limits it is held to, all in one run, and prints
# one table (median [min..max] n of each figure, its limit measured in the same run, and the
# ratio of the medians). The same figures go to <build>/bench.json.
#   scripts/bench.sh            the build trees are build/bench/linux and build/bench/win32
#                               (presets bench-linux and bench-win32)
# Repetitions: RD_BENCH_REPS (short measurements, default 10), RD_BENCH_RUNS (whole runs of
# 30 checks against a server that never exits, about 40 s each, default 3).
# Not a test: it asserts nothing. It needs the same machine as scripts/test.sh and installs
# what is missing the same way.
set -euo pipefail
src=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd)
cd "$src"
build=$src/build/bench
reps=${RD_BENCH_REPS:-10}
runs=${RD_BENCH_RUNS:-3}

step() { echo "== $*" >&2; }
fail() { echo "bench: $*" >&2; exit 1; }

scripts/deps.sh linux win32 || fail "could not install what the build needs"

step "building (native: simulated run and report; mingw: the program and the probes)"
native=$build/linux
win=$build/win32
mkdir -p "$build"
cmake --preset bench-linux >"$build/configure-linux.log" 2>&1 ||
    fail "native configure failed, see $build/configure-linux.log"
cmake --build --preset bench-linux -j "$(nproc)" >"$build/build-linux.log" 2>&1 ||
    fail "native build failed, see $build/build-linux.log"
cmake --preset bench-win32 >"$build/configure-win32.log" 2>&1 ||
    fail "mingw configure failed, see $build/configure-win32.log"
cmake --build --preset bench-win32 -j "$(nproc)" >"$build/build-win32.log" 2>&1 ||
    fail "mingw build failed, see $build/build-win32.log"

samples=$build/samples
rm -rf "$samples"
mkdir -p "$samples"

step "sizes"
kib() { awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%.3f", b / 1024 }'; }
{
    echo "size.exe_kib $(kib "$win/RestartDomivane.exe")"
    echo "size.empty_kib $(kib "$win/bench_empty.exe")"
    echo "size.cxx_floor_kib $(kib "$win/bench_cxx_floor.exe")"
} >"$samples/size.txt"

step "simulated default run (300 checks, escalation), $((reps * 2)) runs"
"$native/bench_sim_run" "$((reps * 2))" >"$samples/sim.txt" || fail "simulated run failed"

# shellcheck source=scripts/wine-env.sh
. scripts/wine-env.sh
trap 'rd_wine_down' EXIT
trap 'exit 130' INT TERM
rd_wine_up "$win/wine" || fail "no Wine environment"

lab=$win/tests/e2e/DomivaneLab.exe
winpath() { winepath -w "$1" 2>/dev/null; }
tool=$win/rd_bench.exe
probe=$(winpath "$win/RestartDomivaneProbe.exe")
empty=$(winpath "$win/bench_empty_probe.exe")
program=$(winpath "$win/RestartDomivane.exe")
# A fresh wineserver per scenario: Wine keeps a terminated server's class registration.
server_up() {
    rd_wineserver_stop
    wine "$lab" setup stubborn >>"$build/lab.log" 2>&1 || fail "the test server did not come up, see $build/lab.log"
}
server_down() { wine "$lab" teardown >>"$build/lab.log" 2>&1 || true; }
: >"$build/lab.log"

step "waiter: Wait(1000) idle and with a message every 10 ms, $reps each"
rd_wineserver_stop
wine "$tool" waiter "$reps" >"$samples/waiter.txt" || fail "waiter bench failed"

step "census ($((reps * 3)) calls each) and start-up ($reps starts each), against a running server"
server_up
wine "$tool" census "$((reps * 3))" >"$samples/census.txt" || fail "census bench failed"
wine "$tool" start "$reps" "$probe" "$empty" >"$samples/start.txt" || fail "start-up bench failed"
server_down

for i in $(seq 1 "$runs"); do
    step "30 checks against a server that never exits: probe run $i of $runs"
    server_up
    wine "$tool" checks "$probe" 0.5 >>"$samples/checks.txt" || fail "check run failed"
    server_down
done
# The Unix process of this prefix's RestartDomivane.exe (not the tool that started it).
program_pid() {
    local pid
    for pid in $(pgrep -f 'RestartDomivane\.exe' 2>/dev/null); do
        tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" || continue
        tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q 'rd_bench' && continue
        echo "$pid"
        return 0
    done
    return 1
}
# "<seconds> <cpu ms>": user + system time of the whole process (threads that ended
# included), in clock ticks of 10 ms.
cpu_of() {
    awk -v now="$(date +%s.%N)" '{ sub(/^.*\) /, ""); printf "%s %d\n", now, ($12 + $13) * 10 }' \
        "/proc/$1/stat" 2>/dev/null
}
# Watches the running program from outside Wine, which disturbs it not at all: its CPU over
# the middle of its checks (from 3 s after its start, past the server calls and the first
# census, for 24 checks), and the peak of its resident set (what Wine reports as the peak
# working set) until it ends.
watch_program() {
    local pid="" i t0 c0 t1 c1 hwm=0 h
    for i in $(seq 1 200); do pid=$(program_pid) && break; sleep 0.05; done
    [ -n "$pid" ] || { echo "# the program was not seen running"; return 0; }
    sleep 3
    read -r t0 c0 < <(cpu_of "$pid") || return 0
    local until_s
    until_s=$(awk -v t="$t0" 'BEGIN { printf "%.3f", t + 24 * 1.008 }')
    t1="" c1=""
    while [ -d "/proc/$pid" ]; do
        # The process may end between any two of these reads.
        h=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || h=""
        [ -n "$h" ] && [ "$h" -gt "$hwm" ] && hwm=$h
        if [ -z "$c1" ] && awk -v n="$(date +%s.%N)" -v u="$until_s" 'BEGIN { exit !(n >= u) }'; then
            read -r t1 c1 < <(cpu_of "$pid") || true
        fi
        sleep 0.1
    done
    # A check is one census and one pause of 1000 ms; the census takes about 8 ms.
    [ -n "$c1" ] && awk -v t0="$t0" -v t1="$t1" -v c0="$c0" -v c1="$c1" \
        'BEGIN { printf "run.check_cpu_ms %.6f\n", (c1 - c0) / ((t1 - t0) / 1.008) }'
    echo "mem.peak_ws_mib $(awk -v k="$hwm" 'BEGIN { printf "%.6f", k / 1024 }')"
}
for i in $(seq 1 "$runs"); do
    step "30 checks against a server that never exits: RestartDomivane.exe run $i of $runs"
    server_up
    watch_program >>"$samples/run.txt" &
    watcher=$!
    wine "$tool" run "$program" 0.5 >>"$samples/run.txt" || fail "program run failed"
    wait "$watcher"
    server_down
done
rd_wine_down
trap - EXIT

echo
"$native/bench_report" "$build/bench.json" "$samples"/*.txt || fail "report failed"
echo
echo "samples: $samples   figures: $build/bench.json"

#!/usr/bin/env bash
# Builds orv-mssql-tool for Windows and runs the Windows test binaries under Wine.
#
#   scripts/test-windows.sh                 # everything
#   scripts/test-windows.sh -R kiv_tests    # arguments after the script go to ctest
#
# The stand-in servers (kiv-local, mssql-emu) are Linux programs from the Linux build directory
# (${BUILD_DIR:-build}, which scripts/test.sh makes; they are brought up to date here). A Windows
# program under Wine could start them but would never learn their exit codes, so the tests ask
# orv-spawn-broker, running here on the Linux side, to start them (ORV_SPAWN_BROKER names it).
# The Wine prefix lives outside the clone (${ORV_WINE_PREFIX:-~/.cache/orv-wine-prefix}) and is
# created once. Each test binary is one ctest test under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
LINUX_BUILD=${BUILD_DIR:-build}
WIN_BUILD=${ORV_WINDOWS_BUILD_DIR:-$ROOT/build-windows}
JOBS=${JOBS:-2}
# The long test binaries mostly wait (on the agent's scan and retry intervals and on the stand-ins),
# so one more of them runs than there are build jobs.
TEST_JOBS=${ORV_WINE_TEST_JOBS:-$((JOBS + 1))}
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
export WINEPREFIX=${ORV_WINE_PREFIX:-$HOME/.cache/orv-wine-prefix}
export WINEDEBUG=-all

log() { printf '[test-windows] %s\n' "$*" >&2; }
start=$(date +%s)

[ -f "$LINUX_BUILD/CMakeCache.txt" ] || { log "no Linux build in $LINUX_BUILD: run scripts/test.sh first"; exit 1; }
log "Linux stand-in servers and the spawn broker ($LINUX_BUILD)"
cmake --build "$LINUX_BUILD" -j "$JOBS" --target kiv-local mssql-emu orv-spawn-broker

log "Windows build ($WIN_BUILD)"
ORV_WINDOWS_BUILD_DIR=$WIN_BUILD ORV_WINDOWS_CMAKE_ARGS=${ORV_WINDOWS_CMAKE_ARGS:--DORV_WERROR=ON} \
  bash scripts/build-windows.sh

work=$(mktemp -d /tmp/orv-wine-tests.XXXXXX)
broker_pid=""
cleanup() {
  if [ -n "$broker_pid" ]; then kill "$broker_pid" 2>/dev/null || true; wait "$broker_pid" 2>/dev/null || true; fi
  "$WINESERVER" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if [ ! -f "$WINEPREFIX/system.reg" ]; then log "creating the Wine prefix $WINEPREFIX (once)"; fi
mkdir -p "$WINEPREFIX"
# A persistent wineserver and a finished first start: otherwise Wine's first services would hold
# ctest's output pipes open after a test binary ended.
# A server left running for this prefix (an earlier run that was killed, a test run by hand) makes
# `wineserver -p` fail: it is stopped first.
"$WINESERVER" -k 2>/dev/null || true
"$WINESERVER" -p
"$WINE" wineboot -u >/dev/null 2>&1

"$LINUX_BUILD/orv-spawn-broker" --listen 127.0.0.1:0 --allow kiv-local --allow mssql-emu --allow orv-test-certs >"$work/broker.out" 2>&1 &
broker_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on ' "$work/broker.out" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/broker.out")
[ -n "$port" ] || { log "the spawn broker did not start: $(cat "$work/broker.out")"; exit 1; }
export ORV_SPAWN_BROKER=127.0.0.1:$port
# Temporary files of the tests in a folder of this run that both sides name alike (Z: is /). Wine
# takes TEMP and TMP from the prefix's registry, not from the Unix environment.
mkdir -p "$work/tmp"
wintmp="Z:${work//\//\\}\\tmp"
for var in TEMP TMP; do
  "$WINE" reg add 'HKCU\Environment' /v "$var" /d "$wintmp" /f >/dev/null 2>&1
done

log "tests under Wine (broker on $ORV_SPAWN_BROKER)"
status=0
ctest --test-dir "$WIN_BUILD" --output-on-failure -j "$TEST_JOBS" --timeout 1800 "$@" || status=$?
log "done in $(( $(date +%s) - start )) s"
exit $status

#!/usr/bin/env bash
# Upload throughput of kiv-local compared with a bare HTTP sink, both fed by `curl -T` of the
# same file over loopback in the same run.
#   bench/kiv-local/upload_throughput.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS]
# kiv-local runs twice: with its data directory in memory (/dev/shm, when present), which shows
# the server itself, and on the disk under TMPDIR, which also shows how fast this machine's disk
# takes sustained writes (page-cache writeback throttles writers once gigabytes are dirty).
set -euo pipefail
BUILD=${1:-build}
SIZE_MIB=${2:-1024}
ROUNDS=${3:-3}
for exe in kiv-local kiv-local-sink; do
  [[ -x "$BUILD/$exe" ]] || { echo "missing $BUILD/$exe (cmake --build $BUILD --target kiv-local kiv-local-sink)" >&2; exit 1; }
done

WORK=$(mktemp -d)
MEMDIR=
if [[ -d /dev/shm && -w /dev/shm ]]; then MEMDIR=$(mktemp -d /dev/shm/kiv-local-bench.XXXXXX); fi
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK" ${MEMDIR:+"$MEMDIR"}
}
trap cleanup EXIT

start() {  # start <name> <cmd...>: runs the server, sets PORT from its first line
  local name=$1; shift
  "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  PIDS+=($!)
  for _ in $(seq 100); do
    if grep -q '^listening on ' "$WORK/$name.out" 2>/dev/null; then
      PORT=$(sed -n '1s/.*://p' "$WORK/$name.out"); return 0
    fi
    sleep 0.05
  done
  echo "$name did not start" >&2; cat "$WORK/$name.err" >&2; exit 1
}

head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$WORK/payload.bin"
start kiv "$BUILD/kiv-local" --listen 127.0.0.1:0 --data-dir "$WORK/data" --region bench-1 \
  --bucket bench-bucket --no-auth
DISK_PORT=$PORT
MEM_PORT=
if [[ -n $MEMDIR ]]; then
  start kivmem "$BUILD/kiv-local" --listen 127.0.0.1:0 --data-dir "$MEMDIR/data" --region bench-1 \
    --bucket bench-bucket --no-auth
  MEM_PORT=$PORT
fi
start sink "$BUILD/kiv-local-sink"
SINK_PORT=$PORT

upload() {  # upload <url>: prints MB/s (10^6 bytes per second)
  curl -sS -f -o /dev/null -T "$WORK/payload.bin" -w '%{speed_upload}' "$1" |
    awk '{ printf "%.0f", $1 / 1000000 }'
}

echo "payload: ${SIZE_MIB} MiB, ${ROUNDS} rounds, curl -T over loopback (MB/s = 10^6 bytes/s)"
best_sink=0; best_mem=0; best_disk=0
for r in $(seq "$ROUNDS"); do
  s=$(upload "http://127.0.0.1:$SINK_PORT/sink")
  m=0
  if [[ -n $MEM_PORT ]]; then m=$(upload "http://127.0.0.1:$MEM_PORT/bench-bucket/payload.bin"); fi
  d=$(upload "http://127.0.0.1:$DISK_PORT/bench-bucket/payload.bin")
  echo "round $r: sink $s, kiv-local (data in memory) $m, kiv-local (data on disk) $d"
  (( s > best_sink )) && best_sink=$s
  (( m > best_mem )) && best_mem=$m
  (( d > best_disk )) && best_disk=$d
done
echo "best: sink $best_sink MB/s, kiv-local $best_mem MB/s with data in memory ($(( best_mem * 100 / best_sink ))% of sink), $best_disk MB/s with data on disk"

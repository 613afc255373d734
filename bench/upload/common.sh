# Shared parts of the upload benchmarks: a work directory, kiv-local start-up and clean-up.
# Sourced by the scripts beside it; expects BUILD to be set.
set -euo pipefail
for exe in kiv-local kiv-upload; do
  [[ -x "$BUILD/$exe" ]] || { echo "missing $BUILD/$exe (cmake --build $BUILD --target kiv-local kiv-upload)" >&2; exit 1; }
done
BUILD=$(cd "$BUILD" && pwd)
WORK=$(mktemp -d)
DATA=$WORK/data
# Objects in memory when possible, so that the disk's write-back does not blur the client figures.
if [[ -d /dev/shm && -w /dev/shm ]]; then DATA=$(mktemp -d /dev/shm/kiv-upload-bench.XXXXXX); fi
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK" "$DATA"
}
trap cleanup EXIT

AK=BENCHAK; SK=bench-secret; REGION=bench-1; TASK=bench; BUCKET=orv-mssql-backup-$TASK

start_kiv_local() {  # start_kiv_local [extra args...]: sets PORT
  "$BUILD/kiv-local" --listen 127.0.0.1:0 --data-dir "$DATA" --ak "$AK" --sk "$SK" --region "$REGION" \
    --bucket "$BUCKET" --request-log "$WORK/requests.log" "$@" >"$WORK/kiv-local.out" 2>"$WORK/kiv-local.err" &
  PIDS+=($!)
  for _ in $(seq 200); do
    if grep -q '^listening on ' "$WORK/kiv-local.out" 2>/dev/null; then
      PORT=$(sed -n '1s/.*://p' "$WORK/kiv-local.out"); return 0
    fi
    sleep 0.05
  done
  echo "kiv-local did not start" >&2; cat "$WORK/kiv-local.err" >&2; exit 1
}

make_payload() {  # make_payload <path> <MiB>
  head -c $(( $2 * 1024 * 1024 )) /dev/urandom >"$1"
}

# Runs a command under /usr/bin/time -v; sets WALL, USER_S, SYS_S, MAXRSS_KB.
timed() {
  local out=$WORK/time.txt
  /usr/bin/time -v -o "$out" "$@" >"$WORK/cmd.out" 2>"$WORK/cmd.err" || {
    echo "command failed: $*" >&2; cat "$WORK/cmd.err" >&2; return 1; }
  USER_S=$(awk -F': ' '/User time/ {print $2}' "$out")
  SYS_S=$(awk -F': ' '/System time/ {print $2}' "$out")
  MAXRSS_KB=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$out")
  WALL=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$out" |
    awk -F: '{ if (NF == 3) print $1 * 3600 + $2 * 60 + $3; else print $1 * 60 + $2 }')
}

SCHEME=${SCHEME:-http}  # https after start_kiv_local with TLS options; CA_FILE then names the CA
KIV_UPLOAD_EXTRA=()

# Runs kiv-upload (its progress log lands beside the file); sets KIV_SECONDS from its result line
# ("uploaded FILE: N bytes to bucket B, key K, in S s").
kiv_upload() {  # kiv_upload <file> [--rate-mb N]
  timed "$BUILD/kiv-upload" --endpoint "$SCHEME://127.0.0.1:$PORT" --region "$REGION" \
    --ak "$AK" --sk "$SK" --task-id "$TASK" "${KIV_UPLOAD_EXTRA[@]}" --file "$@"
  KIV_SECONDS=$(sed -n 's/^uploaded .* in \([0-9.]*\) s$/\1/p' "$WORK/cmd.out")
  [[ -n $KIV_SECONDS ]] || { echo "no result line from kiv-upload:" >&2; cat "$WORK/cmd.out" >&2; return 1; }
}

delete_object() {  # delete_object <key>: frees the memory of the last run (kiv-local runs --no-auth)
  curl -sS -o /dev/null ${CA_FILE:+--cacert "$CA_FILE"} -X DELETE "$SCHEME://127.0.0.1:$PORT/$BUCKET/$1" || true
}

#!/usr/bin/env bash
# Runs the agent on a demo task against the local stand-ins for SQL Server and the storage
# service, then shows what reached the bucket. Everything started here is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-build}

bash scripts/install-deps.sh
if [ ! -x "$BUILD_DIR/orv-mssql-tool" ] || [ ! -x "$BUILD_DIR/kiv-local" ] || [ ! -x "$BUILD_DIR/mssql-emu" ] || [ ! -x "$BUILD_DIR/kiv-upload" ]; then
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$BUILD_DIR" -j "$(nproc)" --target orv-mssql-tool kiv-local mssql-emu kiv-upload
fi
BIN=$(cd "$BUILD_DIR" && pwd)

DEMO=$(mktemp -d /tmp/orv-demo-XXXXXX)
TASK=demo-task-1
BUCKET=orv-mssql-backup-$TASK
AK=AKDEMOLOCAL
SK=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
SQLPW=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')Aa1
REGION=kiv-north-1
mkdir -p "$DEMO/work" "$DEMO/bak" "$DEMO/kiv" "$DEMO/emu" "$DEMO/ctl"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# Starts a stand-in in the background (in this shell, so that cleanup knows its pid).
start_server() {
  local name=$1; shift
  "$@" >"$DEMO/$name.out" 2>"$DEMO/$name.err" &
  pids+=($!)
}

# Waits for a stand-in's "listening on 127.0.0.1:<port>" line; prints the port.
port_of() {
  local name=$1
  for _ in $(seq 1 100); do
    if grep -q '^listening on ' "$DEMO/$name.out" 2>/dev/null; then
      sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$DEMO/$name.out" | head -1
      return 0
    fi
    sleep 0.1
  done
  echo "$name did not start: $(cat "$DEMO/$name.err")" >&2
  return 1
}

cat >"$DEMO/emu/seed.json" <<JSON
{"edition": "Enterprise Edition (64-bit)", "backup_bytes": 2097152, "backup_seconds": 1,
 "databases": [{"name": "sales", "recovery_model": 1, "is_auto_close_on": 0},
               {"name": "inventory", "recovery_model": 1, "is_auto_close_on": 0}]}
JSON
start_server mssql-emu "$BIN/mssql-emu" --listen 127.0.0.1:0 --login sa --password "$SQLPW" \
  --state "$DEMO/emu/state" --seed "$DEMO/emu/seed.json"
start_server kiv-local "$BIN/kiv-local" --listen 127.0.0.1:0 --data-dir "$DEMO/kiv/data" \
  --ak "$AK" --sk "$SK" --region "$REGION" --bucket "$BUCKET" --request-log "$DEMO/kiv/requests.jsonl"
EMU_PORT=$(port_of mssql-emu)
KIV_PORT=$(port_of kiv-local)
echo "mssql-emu on 127.0.0.1:$EMU_PORT, kiv-local on 127.0.0.1:$KIV_PORT, working directory $DEMO/work"

START=$(date '+%Y-%m-%d %H:%M:%S')
cat >"$DEMO/work/startParam.json" <<JSON
{
  "biz": "FullAndRecurringLogBackup",
  "taskId": "$TASK",
  "kivEndpoint": "http://127.0.0.1:$KIV_PORT",
  "region": "$REGION",
  "ak": "$AK",
  "sk": "$SK",
  "host": "127.0.0.1",
  "port": $EMU_PORT,
  "username": "sa",
  "password": "$SQLPW",
  "backupStartDate": "$START",
  "backupDBList": "sales, inventory",
  "logBackupInterval": 1,
  "localBackupFileDir": "$DEMO/bak",
  "uploadRateMBLimit": 0,
  "isRemoveBackupFileAfterUpload": 0
}
JSON

(cd "$DEMO/work" && exec "$BIN/orv-mssql-tool") >"$DEMO/agent.console" 2>&1 &
AGENT=$!
pids+=($AGENT)
echo "agent started (pid $AGENT); console output follows"
tail -n +1 -f "$DEMO/agent.console" &
pids+=($!)

# Reads an object of the bucket from kiv-local's storage.
object() {
  python3 - "$DEMO/kiv/data/$BUCKET/objects" "$1" <<'PY'
import json, os, sys, urllib.parse
d, key = sys.argv[1], sys.argv[2]
enc = ''.join(c if (c.isalnum() or c in '._-') else '%%%02X' % ord(c) for c in key)
try:
    meta = json.load(open(os.path.join(d, enc + '#meta.json')))
except FileNotFoundError:
    sys.exit(0)
data = os.path.join(d, meta['data_file'])
# An object completed from parts keeps its part files, listed in order as "pieces".
files = [os.path.join(data, p['file']) for p in meta['pieces']] if meta.get('pieces') else [data]
for f in files:
    sys.stdout.write(open(f, errors='replace').read())
PY
}

# Wait until the four first backups (two full, two log) are in the bucket.
for _ in $(seq 1 120); do
  [ "$(object orv_backup_meta.csv | wc -l)" -ge 4 ] && break
  sleep 1
done

echo
echo "== the control service sends the open command"
printf 'action=send_online_db_cmd source=orv time=%s\n' "$(date +%s)" >"$DEMO/ctl/orv_cmd.txt"
(cd "$DEMO/ctl" && "$BIN/kiv-upload" --endpoint "http://127.0.0.1:$KIV_PORT" --region "$REGION" --ak "$AK" \
  --sk "$SK" --task-id "$TASK" --file "$DEMO/ctl/orv_cmd.txt" >/dev/null)

# Wait for both databases' last-backup reports (the next log backups, about a minute later).
for _ in $(seq 1 150); do
  [ "$(object agent_response.txt | grep -c upload_last_log_bak || true)" -ge 2 ] && break
  sleep 1
done

echo
echo "== objects in bucket $BUCKET"
python3 - "$DEMO/kiv/data/$BUCKET/objects" <<'PY'
import json, os, sys
d = sys.argv[1]
for name in sorted(os.listdir(d)):
    if name.endswith('#meta.json'):
        m = json.load(open(os.path.join(d, name)))
        print(f"{m['key']:<40} {m['size']:>10} bytes  crc64 {m['crc64']}")
PY
echo
echo "== orv_backup_meta.csv"
object orv_backup_meta.csv
echo
echo "== agent_response.txt"
object agent_response.txt
echo
echo
echo "demo files are in $DEMO (log: $DEMO/work/orvBackupAgent.log)"

#!/usr/bin/env bash
# Upload throughput of the storage client against curl -T, same file, same kiv-local, same run.
# usage: bench/kiv/put_throughput.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS]
set -euo pipefail
BUILD=${1:-build}
SIZE=${2:-512}
ROUNDS=${3:-3}
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$work"' EXIT
head -c $((SIZE * 1024 * 1024)) /dev/urandom > "$work/data.bin"
"$BUILD/kiv-local" --listen 127.0.0.1:0 --data-dir "$work/store" --ak AK --sk SK --region kiv-north-1 \
  --bucket bench-bucket --no-auth > "$work/out" &
pid=$!
for _ in $(seq 100); do grep -q listening "$work/out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^listening on 127.0.0.1://p' "$work/out")
endpoint="http://127.0.0.1:$port"
rate() { awk -v s="$1" -v m="$SIZE" 'BEGIN { printf "%.0f MiB/s", m / s }'; }
for r in $(seq "$ROUNDS"); do
  c=$(curl -s -o /dev/null -w '%{time_total}' -T "$work/data.bin" "$endpoint/bench-bucket/curl.bin")
  p=$("$BUILD/kiv_put_file" "$endpoint" kiv-north-1 AK SK bench-bucket "$work/data.bin" put)
  m=$("$BUILD/kiv_put_file" "$endpoint" kiv-north-1 AK SK bench-bucket "$work/data.bin" parts)
  echo "round $r: curl -T $(rate "$c")  PutObjectV2 $(rate "$p")  20 MiB parts $(rate "$m")"
done

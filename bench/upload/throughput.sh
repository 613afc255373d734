#!/usr/bin/env bash
# kiv-upload (the agent's uploader: 20 MiB parts, one worker, no limit, checkpoint, progress log)
# against `curl -T` of the same file to the same kiv-local (started with --no-auth) in one run.
# Prints wall times and their ratio, the client's CPU seconds per GiB and its peak memory.
#   bench/upload/throughput.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS]
BUILD=${1:-build}
SIZE_MIB=${2:-2048}
ROUNDS=${3:-2}
source "$(dirname "$0")/common.sh"

start_kiv_local --no-auth
PAYLOAD=$WORK/payload.bak
make_payload "$PAYLOAD" "$SIZE_MIB"
GIB=$(awk -v s="$SIZE_MIB" 'BEGIN { print s / 1024 }')
echo "payload ${SIZE_MIB} MiB, ${ROUNDS} rounds, kiv-local on loopback (data dir: $DATA)"

best_curl=; best_kiv=; kiv_cpu=; kiv_rss=; curl_cpu=; curl_rss=
for r in $(seq "$ROUNDS"); do
  timed curl -sS -f -o /dev/null -T "$PAYLOAD" "http://127.0.0.1:$PORT/$BUCKET/curl.bak"
  cw=$WALL; ccpu=$(awk -v u="$USER_S" -v s="$SYS_S" 'BEGIN { print u + s }'); crss=$MAXRSS_KB
  delete_object curl.bak
  kiv_upload "$PAYLOAD"
  kw=$WALL; kcpu=$(awk -v u="$USER_S" -v s="$SYS_S" 'BEGIN { print u + s }'); krss=$MAXRSS_KB
  ku=$USER_S; ks=$SYS_S
  delete_object payload.bak
  # Server-side time of the complete request (making the parts one object), which a single
  # PUT does not have: from the answer to the last part to the answer to the complete.
  t_part=$(grep '"op":"part"' "$WORK/requests.log" | tail -1 | sed 's/.*"time":"\([^"]*\)".*/\1/')
  t_done=$(grep '"op":"complete"' "$WORK/requests.log" | tail -1 | sed 's/.*"time":"\([^"]*\)".*/\1/')
  cs=$(awk -v a="$(date -d "$t_part" +%s.%N)" -v b="$(date -d "$t_done" +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
  kt=$(awk -v k="$kw" -v c="$cs" 'BEGIN { printf "%.2f", k - c }')
  echo "round $r: curl -T ${cw} s (cpu ${ccpu} s, rss ${crss} KiB); kiv-upload ${kw} s = parts ${kt} s + server-side join ${cs} s (cpu user ${ku} + sys ${ks} s, rss ${krss} KiB)"
  if [[ -z ${best_parts:-} ]] || awk -v a="$kt" -v b="$best_parts" 'BEGIN { exit !(a < b) }'; then best_parts=$kt; fi
  if [[ -z $best_curl ]] || awk -v a="$cw" -v b="$best_curl" 'BEGIN { exit !(a < b) }'; then best_curl=$cw; curl_cpu=$ccpu; curl_rss=$crss; fi
  if [[ -z $best_kiv ]] || awk -v a="$kw" -v b="$best_kiv" 'BEGIN { exit !(a < b) }'; then best_kiv=$kw; kiv_cpu=$kcpu; fi
  if [[ -z $kiv_rss ]] || (( krss > kiv_rss )); then kiv_rss=$krss; fi
done
awk -v c="$best_curl" -v k="$best_kiv" -v kp="$best_parts" -v kc="$kiv_cpu" -v cc="$curl_cpu" -v g="$GIB" -v rss="$kiv_rss" -v s="$SIZE_MIB" 'BEGIN {
  printf "best wall: curl -T %.2f s (%.0f MiB/s), kiv-upload %.2f s (%.0f MiB/s)\n", c, s / c, k, s / k
  printf "wall ratio kiv-upload / curl: %.3f end to end (goal <= 1.15); %.3f for the parts alone\n", k / c, kp / c
  printf "client CPU per GiB: kiv-upload %.3f s (goal <= 0.8), curl %.3f s\n", kc / g, cc / g
  printf "kiv-upload peak memory: %.1f MiB (goal < 64)\n", rss / 1024
}'

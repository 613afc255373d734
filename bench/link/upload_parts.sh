#!/usr/bin/env bash
# kiv-upload over an emulated long link (link-emu in front of kiv-local) with 1, 2, 4, 8 and 16
# parts of the file sent at once, against one connection of `curl -T` of the same file through the
# same emulator in the same run (before and after the uploads), and against curl -T of the file's
# 20 MiB pieces one after another on one connection, as one part at a time sends them. Prints
# MiB/s, the uploader's CPU seconds per GiB (user + sys) and its peak memory for each, and the
# link's rate as the limit.
#   bench/link/upload_parts.sh [BUILD_DIR] [SIZE_MIB] [PARTS...]
# The link: WINDOW_KIB (4096), RTT_MS (100) and RATE_MBIT (1000) from the environment.
BUILD=${1:-build}
SIZE_MIB=${2:-1024}
shift $(( $# > 2 ? 2 : $# ))
PARTS=("$@")
[[ ${#PARTS[@]} -gt 0 ]] || PARTS=(1 2 4 8 16)
WINDOW_KIB=${WINDOW_KIB:-4096}
RTT_MS=${RTT_MS:-100}
RATE_MBIT=${RATE_MBIT:-1000}
source "$(dirname "$0")/../upload/common.sh"
[[ -x "$BUILD/link-emu" ]] || { echo "missing $BUILD/link-emu (cmake --build $BUILD --target link-emu)" >&2; exit 1; }

start_kiv_local --no-auth
KIV_PORT=$PORT
"$BUILD/link-emu" --target "127.0.0.1:$KIV_PORT" --window-kib "$WINDOW_KIB" --rtt-ms "$RTT_MS" \
  --rate-mbit "$RATE_MBIT" >"$WORK/link-emu.out" 2>"$WORK/link-emu.err" &
PIDS+=($!)
EMU_PORT=
for _ in $(seq 200); do
  EMU_PORT=$(sed -n '1s/^listening on .*://p' "$WORK/link-emu.out" 2>/dev/null)
  [[ -n $EMU_PORT ]] && break
  sleep 0.05
done
[[ -n $EMU_PORT ]] || { echo "link-emu did not start" >&2; cat "$WORK/link-emu.err" >&2; exit 1; }
EMU="http://127.0.0.1:$EMU_PORT"

PAYLOAD=$WORK/payload.bak
make_payload "$PAYLOAD" "$SIZE_MIB"
GIB=$(awk -v s="$SIZE_MIB" 'BEGIN { print s / 1024 }')
LINK=$(awk -v r="$RATE_MBIT" 'BEGIN { printf "%.1f", r * 1e6 / 8 / 1048576 }')
PER_CONN=$(awk -v w="$WINDOW_KIB" -v t="$RTT_MS" 'BEGIN { printf "%.1f", (t > 0) ? w / 1024 / (t / 1000) : 0 }')
echo "payload ${SIZE_MIB} MiB through link-emu: window ${WINDOW_KIB} KiB, round trip ${RTT_MS} ms," \
  "link ${RATE_MBIT} Mbit/s = ${LINK} MiB/s (the limit); one connection: at most ${PER_CONN} MiB/s"
echo "machine load: $(uptime | sed 's/.*load average/load average/')"

mibs() { awk -v s="$SIZE_MIB" -v w="$1" 'BEGIN { printf "%.1f", s / w }'; }

curl_ref() {  # one curl -T through the emulator; sets CURL_MIBS
  timed curl -sS -f -o /dev/null -T "$PAYLOAD" "$EMU/$BUCKET/curl.bak"
  CURL_MIBS=$(mibs "$WALL")
  delete_object curl.bak
  printf '%-18s %8s %9s %11s %10s\n' "curl -T" "$CURL_MIBS" "$(awk -v l="$LINK" -v m="$CURL_MIBS" \
    'BEGIN { printf "%.0f%%", m * 100 / l }')" \
    "$(awk -v u="$USER_S" -v s="$SYS_S" -v g="$GIB" 'BEGIN { printf "%.3f", (u + s) / g }')" \
    "$(awk -v k="$MAXRSS_KB" 'BEGIN { printf "%.1f", k / 1024 }')"
}

# The same file as the uploader's requests cut it: 20 MiB pieces, each its own PUT, one after
# another on one connection of one curl (each asks for 100-continue, as curl does above 1 MiB).
split -b $((20 * 1024 * 1024)) -d -a 4 "$PAYLOAD" "$WORK/piece."
PIECES=()
for f in "$WORK"/piece.*; do PIECES+=(-T "$f" "$EMU/$BUCKET/pieces/${f##*.}"); done
curl_pieces() {
  timed curl -sS -f -o /dev/null "${PIECES[@]}"
  PIECES_MIBS=$(mibs "$WALL")
  for f in "$WORK"/piece.*; do delete_object "pieces/${f##*.}"; done
  printf '%-18s %8s %9s %11s %10s\n' "curl -T 20 MiB x$(( ${#PIECES[@]} / 3 ))" "$PIECES_MIBS" \
    "$(awk -v l="$LINK" -v m="$PIECES_MIBS" 'BEGIN { printf "%.0f%%", m * 100 / l }')" \
    "$(awk -v u="$USER_S" -v s="$SYS_S" -v g="$GIB" 'BEGIN { printf "%.3f", (u + s) / g }')" \
    "$(awk -v k="$MAXRSS_KB" 'BEGIN { printf "%.1f", k / 1024 }')"
}

printf '%-18s %8s %9s %11s %10s %8s\n' "client" "MiB/s" "of link" "CPU s/GiB" "peak MiB" "join s"
curl_ref
CURL_BEFORE=$CURL_MIBS
curl_pieces
declare -A RESULT
for n in "${PARTS[@]}"; do
  # The progress log lands beside the file, in $WORK.
  timed "$BUILD/kiv-upload" --endpoint "$EMU" --region "$REGION" --ak "$AK" --sk "$SK" --task-id "$TASK" \
    --file "$PAYLOAD" --parts "$n"
  delete_object payload.bak
  # The service's join of the parts (the complete request): from the answer to the last part to
  # the answer to the complete. A single PUT has none.
  t_part=$(grep '"op":"part"' "$WORK/requests.log" | tail -1 | sed 's/.*"time":"\([^"]*\)".*/\1/')
  t_done=$(grep '"op":"complete"' "$WORK/requests.log" | tail -1 | sed 's/.*"time":"\([^"]*\)".*/\1/')
  join=$(awk -v a="$(date -d "$t_part" +%s.%N)" -v b="$(date -d "$t_done" +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
  RESULT[$n]=$(mibs "$WALL")
  printf '%-18s %8s %9s %11s %10s %8s\n' "kiv-upload --parts $n" "${RESULT[$n]}" \
    "$(awk -v l="$LINK" -v m="${RESULT[$n]}" 'BEGIN { printf "%.0f%%", m * 100 / l }')" \
    "$(awk -v u="$USER_S" -v s="$SYS_S" -v g="$GIB" 'BEGIN { printf "%.3f", (u + s) / g }')" \
    "$(awk -v k="$MAXRSS_KB" 'BEGIN { printf "%.1f", k / 1024 }')" "$join"
done
curl_ref
CURL_AFTER=$CURL_MIBS
CURL_BEST=$(awk -v a="$CURL_BEFORE" -v b="$CURL_AFTER" 'BEGIN { print (a > b) ? a : b }')
printf '%-18s %8s\n' "link (the limit)" "$LINK"
echo "machine load: $(uptime | sed 's/.*load average/load average/')"
if [[ -n ${RESULT[8]:-} ]]; then
  awk -v m="${RESULT[8]}" -v l="$LINK" 'BEGIN {
    printf "8 parts: %.0f%% of the link rate (goal >= 90%%)\n", m * 100 / l }'
fi
if [[ -n ${RESULT[1]:-} ]]; then
  awk -v m="${RESULT[1]}" -v c="$CURL_BEST" -v p="$PIECES_MIBS" 'BEGIN {
    printf "1 part: %.0f%% of the better curl -T run, %.1f MiB/s (goal >= 90%%);", m * 100 / c, c
    printf " %.0f%% of curl -T in 20 MiB pieces\n", m * 100 / p }'
fi
echo "connections through the emulator: $(grep -c '^connection ' "$WORK/link-emu.err")"

#!/usr/bin/env bash
# The client over TLS: kiv-upload against `curl -T` of the same file to the same kiv-local serving
# HTTPS (a private CA's certificate from orv-test-certs, --no-auth), in one run. Prints the client
# CPU seconds per GiB of both and their ratio (goal: kiv-upload at most 1.0 x curl), the TLS version
# and cipher both agreed on, and the handshakes kiv-upload made.
#   bench/upload/tls.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS]
BUILD=${1:-build}
SIZE_MIB=${2:-1024}
ROUNDS=${3:-2}
source "$(dirname "$0")/common.sh"
[[ -x "$BUILD/orv-test-certs" ]] || { echo "missing $BUILD/orv-test-certs (cmake --build $BUILD --target orv-test-certs)" >&2; exit 1; }

"$BUILD/orv-test-certs" "$WORK/certs" >/dev/null
CA_FILE=$WORK/certs/ca.pem
SCHEME=https
KIV_UPLOAD_EXTRA=(--ca-file "$CA_FILE")
start_kiv_local --no-auth --tls-cert "$WORK/certs/server.pem" --tls-key "$WORK/certs/server.key" \
  --handshake-log "$WORK/handshakes.log"
PAYLOAD=$WORK/payload.bak
make_payload "$PAYLOAD" "$SIZE_MIB"
GIB=$(awk -v s="$SIZE_MIB" 'BEGIN { print s / 1024 }')
echo "payload ${SIZE_MIB} MiB, ${ROUNDS} rounds, kiv-local over TLS on loopback"

best_kiv=; best_curl=
for r in $(seq "$ROUNDS"); do
  timed curl -sS -f -o /dev/null --cacert "$CA_FILE" -T "$PAYLOAD" "https://127.0.0.1:$PORT/$BUCKET/curl.bak"
  ccpu=$(awk -v u="$USER_S" -v s="$SYS_S" 'BEGIN { print u + s }'); cw=$WALL
  delete_object curl.bak
  before=$(wc -l <"$WORK/handshakes.log")
  kiv_upload "$PAYLOAD"
  kcpu=$(awk -v u="$USER_S" -v s="$SYS_S" 'BEGIN { print u + s }'); kw=$WALL
  hs=$(( $(wc -l <"$WORK/handshakes.log") - before ))
  delete_object payload.bak
  echo "round $r: curl -T ${cw} s, cpu ${ccpu} s; kiv-upload ${kw} s, cpu ${kcpu} s, ${hs} handshakes"
  if [[ -z $best_curl ]] || awk -v a="$ccpu" -v b="$best_curl" 'BEGIN { exit !(a < b) }'; then best_curl=$ccpu; fi
  if [[ -z $best_kiv ]] || awk -v a="$kcpu" -v b="$best_kiv" 'BEGIN { exit !(a < b) }'; then best_kiv=$kcpu; fi
done
tail -1 "$WORK/handshakes.log" | sed 's/.*"cipher":"\([^"]*\)".*"protocol":"\([^"]*\)".*/TLS: \2 \1/'
awk -v k="$best_kiv" -v c="$best_curl" -v g="$GIB" 'BEGIN {
  printf "client CPU per GiB over TLS: kiv-upload %.3f s, curl -T %.3f s, ratio %.3f (goal <= 1.0)\n", k / g, c / g, k / c
}'

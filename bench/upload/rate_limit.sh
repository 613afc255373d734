#!/usr/bin/env bash
# Rate limiting of kiv-upload: a file uploaded with --rate-mb N should take about
# (size - N MiB) / N seconds, since the limiter starts with a full one-second bucket; with PARTS
# above 1 that many parts of the file are read at once under the same limit.
#   bench/upload/rate_limit.sh [BUILD_DIR] [RATE_MIB_PER_S] [SIZE_MIB] [PARTS]
BUILD=${1:-build}
RATE=${2:-10}
SIZE_MIB=${3:-100}
PARTS=${4:-1}
source "$(dirname "$0")/common.sh"

start_kiv_local
make_payload "$WORK/rate.bak" "$SIZE_MIB"
kiv_upload "$WORK/rate.bak" --rate-mb "$RATE" --parts "$PARTS"
expected=$(awk -v s="$SIZE_MIB" -v r="$RATE" 'BEGIN { printf "%.2f", (s - r) / r }')
echo "rate limit ${RATE} MiB/s, ${SIZE_MIB} MiB file, ${PARTS} part(s) at once: ${WALL} s wall (kiv-upload says ${KIV_SECONDS} s;" \
  "expected about ${expected} s; goal 8.5 to 10.5 s for 10 MiB/s and 100 MiB)"
awk -v w="$WALL" -v s="$SIZE_MIB" -v r="$RATE" 'BEGIN {
  printf "effective rate: %.2f MiB/s over the whole run; %.1f%% of the limit after the first full bucket\n",
    s / w, (s - r) / w * 100 / r }'

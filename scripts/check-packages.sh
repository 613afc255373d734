#!/usr/bin/env bash
# Checks the release packages in dist/ (scripts/package.sh makes them) the way users get them:
#
#   Debian package: installed with apt, dependencies and all, into a clean Debian root (a chroot
#     unpacked from a base made once by mmdebstrap from the machine's Debian mirror and kept in
#     ${ORV_PACKAGE_ROOT_CACHE:-~/.cache/orv-package-root} for 30 days); there `orv-mssql-tool
#     -version`, `orv-mssql-tool -h` and a kiv-upload of a file to kiv-local.
#   Windows zip: unpacked into a new, empty Wine prefix (nothing in it but what wineboot makes);
#     there the same two commands and a kiv-upload.exe of a file to kiv-local.
#
# kiv-local is the Linux stand-in of the storage service from the Linux build (${BUILD_DIR:-build},
# brought up to date here); it listens on 127.0.0.1, which the chroot and Wine share. An upload
# counts when the object's bytes in kiv-local's data directory are the file's.
# -h passes when it ends with status 0 and its output (either stream) says "usage".
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
DIST=${ORV_DIST_DIR:-$ROOT/dist}
LINUX_BUILD=${BUILD_DIR:-build}
JOBS=${ORV_JOBS:-2}
ROOT_CACHE=${ORV_PACKAGE_ROOT_CACHE:-$HOME/.cache/orv-package-root}
SUITE=bookworm
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver

log() { printf '[check-packages] %s\n' "$*" >&2; }
die() { log "FAILED: $*"; exit 1; }
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
start=$(date +%s)

bash scripts/install-deps.sh --packaging >&2

shopt -s nullglob
debs=("$DIST"/orv-mssql-tool_*_amd64.deb)
zips=("$DIST"/orv-mssql-tool-*-windows-x64.zip)
shopt -u nullglob
[ ${#debs[@]} -eq 1 ] && [ ${#zips[@]} -eq 1 ] || die "expected one .deb and one Windows zip in $DIST (scripts/package.sh makes them)"
DEB=${debs[0]}
ZIP=${zips[0]}
VERSION=$(basename "$ZIP" | sed 's/^orv-mssql-tool-\(.*\)-windows-x64\.zip$/\1/')
(cd "$DIST" && sha256sum --quiet -c SHA256SUMS) || die "the files in $DIST do not match SHA256SUMS"

[ -f "$LINUX_BUILD/CMakeCache.txt" ] || die "no Linux build in $LINUX_BUILD for kiv-local: run scripts/test.sh first"
cmake --build "$LINUX_BUILD" -j "$JOBS" --target kiv-local >/dev/null

work=$(mktemp -d /tmp/orv-check-packages.XXXXXX)
chroot_dir=""
kiv_pid=""
wine_prefix=""
cleanup() {
  if [ -n "$kiv_pid" ]; then kill "$kiv_pid" 2>/dev/null || true; wait "$kiv_pid" 2>/dev/null || true; fi
  if [ -n "$wine_prefix" ]; then WINEPREFIX=$wine_prefix "$WINESERVER" -k 2>/dev/null || true; fi
  # Nothing is mounted in the root: removing it removes only its own files.
  if [ -n "$chroot_dir" ]; then $SUDO rm -rf --one-file-system "$chroot_dir"; fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- kiv-local ------------------------------------------------------------------------------------
AK=CHECKAK; SK=check-secret-key; REGION=check-1; TASK=pkgcheck; BUCKET=orv-mssql-backup-$TASK
"$LINUX_BUILD/kiv-local" --listen 127.0.0.1:0 --data-dir "$work/kiv-data" --ak "$AK" --sk "$SK" --region "$REGION" \
  --bucket "$BUCKET" >"$work/kiv-local.out" 2>"$work/kiv-local.err" &
kiv_pid=$!
for _ in $(seq 200); do grep -q '^listening on ' "$work/kiv-local.out" 2>/dev/null && break; sleep 0.05; done
PORT=$(sed -n '1s/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/kiv-local.out")
[ -n "$PORT" ] || die "kiv-local did not start: $(cat "$work/kiv-local.err")"
ENDPOINT=http://127.0.0.1:$PORT

# A file of two parts (the uploader sends 20 MiB parts).
make_payload() { head -c $(( 21 * 1048576 + 4321 )) /dev/urandom >"$1"; }

# The stored object's bytes (a single data file, or its parts in order) against the file's.
object_matches() {  # object_matches <key> <file>
  python3 - "$work/kiv-data/$BUCKET/objects" "$1" "$2" <<'EOF'
import hashlib, json, os, re, sys
objects, key, path = sys.argv[1:]
enc = re.sub(rb"[^A-Za-z0-9._-]", lambda m: b"%%%02X" % m.group(0)[0], key.encode()).decode()
if enc.startswith("."):
    enc = "%2E" + enc[1:]
meta = json.load(open(os.path.join(objects, enc + "#meta.json")))
data = os.path.join(objects, meta["data_file"])
files = [os.path.join(data, p["file"]) for p in meta["pieces"]] if meta.get("pieces") else [data]
h = hashlib.sha256()
for f in files:
    h.update(open(f, "rb").read())
want = hashlib.sha256(open(path, "rb").read()).hexdigest()
ok = h.hexdigest() == want and meta["size"] == os.path.getsize(path)
print(f"object {key}: {meta['size']} bytes in {len(files)} file(s), sha256 {h.hexdigest()[:16]}... "
      + ("matches the file" if ok else f"differs from the file ({want[:16]}...)"))
sys.exit(0 if ok else 1)
EOF
}

# Checks the -version line: the program's name, the package's version and a commit.
check_version_line() {  # check_version_line <program> <line>
  [[ $2 =~ ^$1\ ${VERSION//./\\.}\ \(commit\ ([0-9a-f]{40}(-dirty)?|unknown)\)$ ]] \
    || die "$1 -version printed \"$2\", expected \"$1 $VERSION (commit ...)\""
}
# -h: status 0 and a usage text, on either stream.
check_usage() {  # check_usage <where> <status> <output file>
  [ "$2" -eq 0 ] || die "$1: -h ended with status $2: $(head -5 "$3")"
  grep -qi usage "$3" || die "$1: -h printed no usage: $(head -5 "$3")"
  log "$1: -h: status 0, $(wc -l <"$3") lines, first: $(head -1 "$3" | tr -d '\r')"
}

# --- Debian package in a clean root ----------------------------------------------------------------
mirror_uris() {
  local uris
  uris=$(grep -hE '^[[:space:]]*(URIs:|deb[[:space:]])' /etc/apt/sources.list /etc/apt/sources.list.d/*.sources \
           /etc/apt/sources.list.d/*.list 2>/dev/null | grep -oE '(https?|file)://[^ ]+' || true)
  MAIN=$(grep -E '/debian/?$' <<<"$uris" | head -1 || true)
  SECURITY=$(grep -E '/debian-security/?$' <<<"$uris" | head -1 || true)
  MAIN=${MAIN:-http://deb.debian.org/debian}
  SECURITY=${SECURITY:-http://deb.debian.org/debian-security}
}

# The base root: the essential packages and apt, device nodes included, as a tarball.
base_root() {
  mirror_uris
  local recipe key tar
  recipe="mmdebstrap --mode=root --variant=apt --format=tar $SUITE $MAIN $SECURITY"
  key=$(sha256sum <<<"$recipe" | cut -c1-12)
  tar=$ROOT_CACHE/$SUITE-$key.tar
  if [ -f "$tar" ] && [ -z "$(find "$tar" -mtime +30)" ]; then
    echo "$tar"; return
  fi
  mkdir -p "$ROOT_CACHE"
  log "making the base root $tar (once; a few minutes)"
  rm -rf "$ROOT_CACHE/$SUITE"-*.tar "$ROOT_CACHE/$SUITE"-*.tar.tmp "$ROOT_CACHE/$SUITE"-*.apt
  $SUDO nice -n 15 mmdebstrap --quiet --mode=root --variant=apt --format=tar "$SUITE" "$tar.tmp" \
    "deb $MAIN $SUITE main" "deb $MAIN $SUITE-updates main" "deb $SECURITY $SUITE-security main" >&2 \
    || die "mmdebstrap failed"
  $SUDO chown "$(id -u):$(id -g)" "$tar.tmp"
  mv "$tar.tmp" "$tar"
  echo "$tar"
}

check_deb() {
  local t0 tar out status
  t0=$(date +%s)
  tar=$(base_root)
  chroot_dir=$(mktemp -d /tmp/orv-check-root.XXXXXX)
  $SUDO tar -C "$chroot_dir" -xf "$tar"
  $SUDO cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
  $SUDO mkdir -p "$chroot_dir/srv/check"
  $SUDO cp "$DEB" "$chroot_dir/srv/check/"
  make_payload "$work/linux-payload.bak"
  $SUDO cp "$work/linux-payload.bak" "$chroot_dir/srv/check/"
  in_root() {
    $SUDO chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive "$@"
  }
  # apt's package lists and downloaded packages of the last run (not installed state: the root
  # itself is the base's) spare most of the downloads; apt-get update brings the lists up to date.
  local apt_cache=${tar%.tar}.apt
  if [ -d "$apt_cache" ]; then
    $SUDO cp -a "$apt_cache/lists/." "$chroot_dir/var/lib/apt/lists/"
    $SUDO cp -a "$apt_cache/archives/." "$chroot_dir/var/cache/apt/archives/"
  fi
  log "Debian root from $(basename "$tar"): apt-get install ./$(basename "$DEB")"
  in_root apt-get update -q -o Acquire::Languages=none >"$work/apt-update.log" 2>&1 \
    || { cat "$work/apt-update.log" >&2; die "apt-get update in the clean root failed"; }
  in_root apt-get install -y -q "/srv/check/$(basename "$DEB")" >"$work/apt-install.log" 2>&1 \
    || { cat "$work/apt-install.log" >&2; die "apt-get install of the package failed"; }
  rm -rf "$apt_cache.new" && mkdir -p "$apt_cache.new/lists" "$apt_cache.new/archives"
  cp -a "$chroot_dir/var/lib/apt/lists/." "$apt_cache.new/lists/"
  find "$chroot_dir/var/cache/apt/archives" -maxdepth 1 -name '*.deb' ! -name 'orv-mssql-tool_*' \
    -exec cp -a {} "$apt_cache.new/archives/" \;
  rm -rf "$apt_cache.new/lists/partial" "$apt_cache.new/lists/lock" "$apt_cache"
  mv "$apt_cache.new" "$apt_cache"
  log "deb: apt installed$(awk '/^The following NEW packages/ { f = 1; next } f && /^  / { printf "%s", $0; next } { f = 0 }' \
    "$work/apt-install.log" | tr -s ' ')"
  in_root dpkg -s orv-mssql-tool | grep -E '^(Status|Version|Depends|Recommends):' | sed 's/^/  /' >&2

  out=$(in_root sh -c 'cd /srv/check && orv-mssql-tool -version') || die "deb: orv-mssql-tool -version ended with status $?"
  check_version_line orv-mssql-tool "$out"
  DEB_VERSION_LINE=$out
  log "deb: orv-mssql-tool -version: $out"
  out=$(in_root kiv-upload --version) || die "deb: kiv-upload --version ended with status $?"
  check_version_line kiv-upload "$out"
  log "deb: kiv-upload --version: $out"
  status=0
  in_root sh -c 'mkdir -p /srv/check/h && cd /srv/check/h && orv-mssql-tool -h' >"$work/deb-h.out" 2>&1 || status=$?
  check_usage "deb: orv-mssql-tool" "$status" "$work/deb-h.out"

  in_root sh -c "cd /srv/check && kiv-upload --endpoint $ENDPOINT --region $REGION --ak $AK --sk \"\$0\" --task-id $TASK \
    --file linux-payload.bak" "$SK" >"$work/deb-upload.out" 2>&1 || { cat "$work/deb-upload.out" >&2; die "deb: kiv-upload failed"; }
  log "deb: kiv-upload to $ENDPOINT: $(tail -1 "$work/deb-upload.out")"
  object_matches linux-payload.bak "$work/linux-payload.bak" >&2 || die "deb: the uploaded object differs"
  log "deb: passed in $(( $(date +%s) - t0 )) s"
}

# --- Windows zip in a fresh Wine prefix -------------------------------------------------------------
check_zip() {
  local t0 dir out status
  t0=$(date +%s)
  wine_prefix=$work/wine-prefix
  export WINEPREFIX=$wine_prefix WINEDEBUG=-all
  # No Mono or Gecko installer: the agent needs neither, and there is nobody to answer a dialogue.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$wine_prefix"
  "$WINESERVER" -p
  "$WINE" wineboot -i >/dev/null 2>&1 || die "wineboot could not make the prefix"
  log "fresh Wine prefix $wine_prefix ($(( $(date +%s) - t0 )) s)"
  unzip -q "$ZIP" -d "$wine_prefix/drive_c"
  dir=$(basename "$ZIP" .zip)
  [ -f "$wine_prefix/drive_c/$dir/orv-mssql-tool.exe" ] || die "the zip holds no $dir/orv-mssql-tool.exe"
  log "zip: $(cd "$wine_prefix/drive_c/$dir" && find . -type f | sort | tr '\n' ' ')"
  mkdir -p "$wine_prefix/drive_c/work/h"
  make_payload "$wine_prefix/drive_c/work/windows-payload.bak"
  local exe="C:\\$dir\\orv-mssql-tool.exe" up="C:\\$dir\\kiv-upload.exe"

  # A DLL that the prefix lacks (one of the build machine's) would stop the program here.
  out=$(cd "$wine_prefix/drive_c/work" && WINEDEBUG=err+module "$WINE" "$exe" -version 2>"$work/wine.err") \
    || die "zip: orv-mssql-tool.exe -version ended with status $?: $(head -5 "$work/wine.err")"
  out=${out//$'\r'/}
  check_version_line orv-mssql-tool "$out"
  log "zip: orv-mssql-tool.exe -version: $out"
  [ "$out" = "$DEB_VERSION_LINE" ] || die "the Windows and Linux programs name different builds: \"$out\", \"$DEB_VERSION_LINE\""
  out=$(cd "$wine_prefix/drive_c/work" && WINEDEBUG=err+module "$WINE" "$up" --version 2>"$work/wine.err") \
    || die "zip: kiv-upload.exe --version ended with status $?: $(head -5 "$work/wine.err")"
  out=${out//$'\r'/}
  check_version_line kiv-upload "$out"
  log "zip: kiv-upload.exe --version: $out"
  status=0
  (cd "$wine_prefix/drive_c/work/h" && "$WINE" "$exe" -h) >"$work/zip-h.out" 2>&1 || status=$?
  check_usage "zip: orv-mssql-tool.exe" "$status" "$work/zip-h.out"

  (cd "$wine_prefix/drive_c/work" && "$WINE" "$up" --endpoint "$ENDPOINT" --region "$REGION" --ak "$AK" --sk "$SK" \
     --task-id "$TASK" --file windows-payload.bak) >"$work/zip-upload.out" 2>&1 \
    || { cat "$work/zip-upload.out" >&2; die "zip: kiv-upload.exe failed"; }
  log "zip: kiv-upload.exe to $ENDPOINT: $(tail -1 "$work/zip-upload.out" | tr -d '\r')"
  object_matches windows-payload.bak "$wine_prefix/drive_c/work/windows-payload.bak" >&2 || die "zip: the uploaded object differs"
  "$WINESERVER" -k 2>/dev/null || true
  log "zip: passed in $(( $(date +%s) - t0 )) s"
}

log "checking $(basename "$DEB") and $(basename "$ZIP")"
check_deb
check_zip
log "all passed in $(( $(date +%s) - start )) s"

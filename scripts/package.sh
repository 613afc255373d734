#!/usr/bin/env bash
# Builds the release packages of both platforms into dist/ (git-ignored):
#
#   orv-mssql-tool-<version>-windows-x64.zip          orv-mssql-tool.exe and kiv-upload.exe, stripped,
#                                                     the operator's guide, a sample startParam.json
#                                                     and the licence notices of what is linked in
#   orv-mssql-tool_<version>-<revision>_amd64.deb     the Debian package (checked with lintian)
#   orv-mssql-tool-<version>-windows-x64-debug.zip    the debug information of the programs, apart
#   orv-mssql-tool-<version>-linux-amd64-debug.tar.xz
#   SHA256SUMS
#
# <version> is the project's, project(VERSION) in CMakeLists.txt; the programs print it with
# -version, with the commit they were built from. The programs are built in release directories of
# their own, never in the test builds: ${ORV_RELEASE_BUILD_DIR:-build-release} (with Debian's
# build flags, dpkg-buildflags) and ${ORV_WINDOWS_RELEASE_BUILD_DIR:-build-windows-release} (through
# scripts/build-windows.sh and its dependency cache), both RelWithDebInfo: -O2 -g, the debug
# information going into the separate files. Only the two programs are built; ccache (source paths
# mapped to ".", so another clone of the same sources finds the objects) and a directory kept from
# an earlier run make a rebuild cheap. Compiles run under nice with at most ${ORV_JOBS:-2} jobs.
# ORV_PACKAGE_CMAKE_ARGS adds configure arguments to both builds.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
DIST=${ORV_DIST_DIR:-$ROOT/dist}
REL=${ORV_RELEASE_BUILD_DIR:-$ROOT/build-release}
WREL=${ORV_WINDOWS_RELEASE_BUILD_DIR:-$ROOT/build-windows-release}
DEPS=${ORV_WINDOWS_DEPS:-$HOME/.cache/orv-windows-deps}
JOBS=${ORV_JOBS:-2}
# The Debian revision: the packaging's own count for one release of the sources.
DEB_REVISION=1
PROGRAMS=(orv-mssql-tool kiv-upload)
HOST=x86_64-w64-mingw32
NICE=(nice -n 15)

start=$(date +%s)
log() { printf "[package %3ss] %s\n" "$(( $(date +%s) - start ))" "$*" >&2; }
die() { log "error: $*"; exit 1; }
mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }

bash scripts/install-deps.sh --packaging >&2
read -r -a EXTRA <<<"${ORV_PACKAGE_CMAKE_ARGS:-}"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
fi
PREFIX_MAP="-ffile-prefix-map=$ROOT=."

# --- The Linux programs ---------------------------------------------------------------------------
# Debian's flags for a package (hardening included) on top of RelWithDebInfo's -O2 -g -DNDEBUG.
build_linux() {
  local cppflags cflags cxxflags ldflags gen=()
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cppflags=$(dpkg-buildflags --get CPPFLAGS)
  cflags="$(dpkg-buildflags --get CFLAGS) $cppflags"
  cxxflags="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
  ldflags=$(dpkg-buildflags --get LDFLAGS)
  [ -f "$REL/CMakeCache.txt" ] || gen=(-G Ninja)
  log "Linux release build ($REL)"
  mkdir -p "$REL"
  "${NICE[@]}" cmake -S "$ROOT" -B "$REL" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_LINK_MAPS=ON \
    "-DCMAKE_C_FLAGS=$cflags" "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" \
    "${launcher[@]}" "${EXTRA[@]}" >"$REL/orv-configure.log" 2>&1 || { cat "$REL/orv-configure.log" >&2; die "configure failed"; }
  "${NICE[@]}" cmake --build "$REL" -j "$JOBS" --target "${PROGRAMS[@]}" >&2
}

# --- The Windows programs -------------------------------------------------------------------------
build_windows() {
  log "Windows release build ($WREL)"
  ORV_WINDOWS_FLAGS="$PREFIX_MAP" ORV_WINDOWS_DEPS="$DEPS" ORV_JOBS="$JOBS" \
    ORV_WINDOWS_BUILD_DIR="$WREL" ORV_WINDOWS_TARGETS="${PROGRAMS[*]}" \
    ORV_WINDOWS_CMAKE_ARGS="-DORV_LINK_MAPS=ON ${ORV_PACKAGE_CMAKE_ARGS:-}" \
    bash scripts/build-windows.sh >&2
}

build_linux
build_windows

# --- Version --------------------------------------------------------------------------------------
line=$("$REL/orv-mssql-tool" -version)
[[ $line =~ ^orv-mssql-tool\ ([0-9][0-9A-Za-z.+~]*)\ \(commit\ ([0-9a-f]{40}(-dirty)?|unknown)\)$ ]] \
  || die "unexpected -version output: $line"
VERSION=${BASH_REMATCH[1]}
COMMIT=${BASH_REMATCH[2]}
DEBVERSION=$VERSION-$DEB_REVISION
# Both builds took the same version and commit.
cmp -s "$REL/src/version.cpp" "$WREL/src/version.cpp" || die "the Linux and Windows builds name different versions or commits"
case $COMMIT in
  unknown) log "warning: the sources are not a git clone: the programs say commit unknown" ;;
  *-dirty) log "warning: tracked files differ from the commit: the programs say $COMMIT" ;;
esac
# Dates in the packages: the commit's, so that the same commit packs the same way.
if [ "$COMMIT" != unknown ]; then
  export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct)}
else
  export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(date +%s)}
fi
DATE_RFC=$(LC_ALL=C date -u -d "@$SOURCE_DATE_EPOCH" -R)
DATE_DAY=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%d)
log "version $VERSION, commit $COMMIT"

stage=$(mktemp -d /tmp/orv-package.XXXXXX)
trap 'rm -rf "$stage"' EXIT
rm -f "$DIST"/orv-mssql-tool[-_]* "$DIST/SHA256SUMS"
mkdir -p "$DIST"

# --- Stripping: the programs without debug information, which goes into <file>.debug ----------------
# strip_split <objcopy> <strip> <built file> <stripped file> <debug file> [strip options]
strip_split() {
  local objcopy=$1 strip=$2 in=$3 out=$4 dbg=$5; shift 5
  "$objcopy" --only-keep-debug "$in" "$dbg"
  "$strip" "$@" -o "$out" "$in"
  # The link names the debug file and its CRC; debuggers look for it beside the program and in
  # /usr/lib/debug.
  "$objcopy" --add-gnu-debuglink="$dbg" "$out"
  chmod 0644 "$dbg"
}

mkdir -p "$stage/linux" "$stage/linux-debug" "$stage/windows" "$stage/windows-debug"
for p in "${PROGRAMS[@]}"; do
  strip_split objcopy strip "$REL/$p" "$stage/linux/$p" "$stage/linux-debug/$p.debug" \
    --remove-section=.comment --remove-section=.note
  strip_split "$HOST-objcopy" "$HOST-strip" "$WREL/$p.exe" "$stage/windows/$p.exe" "$stage/windows-debug/$p.exe.debug" \
    --strip-all
  log "$p: Linux $(mib "$(stat -c %s "$REL/$p")") -> $(mib "$(stat -c %s "$stage/linux/$p")"), Windows $(mib "$(stat -c %s "$WREL/$p.exe")") -> $(mib "$(stat -c %s "$stage/windows/$p.exe")")"
done

# The Windows programs load only Windows' own libraries: a DLL of the build machine (a C++ runtime,
# libcurl) would be missing on every host.
for p in "${PROGRAMS[@]}"; do
  dlls=$("$HOST-objdump" -p "$stage/windows/$p.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  for dll in $dlls; do
    case $dll in
      kernel32.dll|advapi32.dll|bcrypt.dll|crypt32.dll|dbghelp.dll|odbc32.dll|ole32.dll|secur32.dll|shell32.dll|\
      user32.dll|ws2_32.dll|msvcrt.dll|normaliz.dll|wldap32.dll|iphlpapi.dll|ntdll.dll|api-ms-win-*.dll) ;;
      *) die "$p.exe imports $dll, which is not part of Windows" ;;
    esac
  done
  log "$p.exe imports: $(echo $dlls)"
done

# --- Licence notices ------------------------------------------------------------------------------
# Which Debian sources are linked or compiled into the programs, from the link maps and the headers
# each object read. The Windows dependency cache names its folders by dependency; build-windows.sh
# says which Debian source each one is built from.
cache_deps=()
while IFS=: read -r name src _; do
  cache_deps+=(--cache-dep "$name=$src")
done < <(sed -n '/^DEPENDENCIES=(/,/^)/ s/^[[:space:]]*"\([^"]*\)".*/\1/p' scripts/build-windows.sh)
python3 scripts/linked-sources.py --build-dir "$WREL" --deps-cache "$DEPS" "${cache_deps[@]}" \
  "${PROGRAMS[@]}" >"$stage/windows-sources.tsv"
python3 scripts/linked-sources.py --build-dir "$REL" "${PROGRAMS[@]}" >"$stage/linux-sources.tsv"
[ -s "$stage/windows-sources.tsv" ] || die "found no library in the Windows programs: are the link maps there?"

# Text files for Windows have CR LF line ends.
crlf() { sed 's/\r*$/\r/' "$1" >"$2"; }
# The operator's guide with its placeholders filled in; the sample file is shown in full.
guide() {
  local sample=$1
  awk -v sample="$sample" '
    /^@STARTPARAM@$/ { while ((getline l < sample) > 0) print "    " l; next }
    { print }' packaging/README.txt |
    sed -e "s/@VERSION@/$VERSION/g" -e "s/@DEBVERSION@/$DEBVERSION/g"
}

# The guide documents every key the agent reads from startParam.json, and the sample holds them.
# The file's keys are the settings of start_param.cpp's table that the file may give (kInBoth, kInFile).
keys_read=$(sed -n '/^const SettingSpec kSettings\[\] = {/,/^};/ s/^[[:space:]]*{"\([A-Za-z]*\)", &StartParam::[A-Za-z]*, kIn\(Both\|File\),.*/\1/p' \
  src/model/start_param.cpp | { grep -vx -e bucket -e key -e value || true; } | sort)
[ -n "$keys_read" ] || die "found no key of startParam.json in src/model/start_param.cpp's table of settings"
keys_sample=$(python3 -c 'import json,sys; print("\n".join(sorted(json.load(open(sys.argv[1])))))' packaging/startParam.json)
if [ "$keys_read" != "$keys_sample" ]; then
  die "packaging/startParam.json and the agent's keys differ: $(diff <(echo "$keys_read") <(echo "$keys_sample") | grep '^[<>]' | tr '\n' ' ')"
fi

# --- Windows zip ----------------------------------------------------------------------------------
zipname=orv-mssql-tool-$VERSION-windows-x64
z=$stage/zip/$zipname
mkdir -p "$z/licenses"
cp "$stage/windows/"*.exe "$z/"
crlf packaging/startParam.json "$z/startParam.json"
guide packaging/startParam.json >"$stage/README.txt"
crlf "$stage/README.txt" "$z/README.txt"
{
  echo "Licence notices of the libraries built into orv-mssql-tool.exe and kiv-upload.exe"
  echo "$VERSION (commit $COMMIT)."
  echo
  echo "The programs are linked statically: every library below is part of them. Each notice is"
  echo "the Debian copyright file of the source package the library was built from."
  echo
  printf '%-28s %-26s %-8s %s\n' "source package" "version" "linked" "notice"
  while IFS=$'\t' read -r src ver how file; do
    printf '%-28s %-26s %-8s %s\n' "$src" "$ver" "$how" "$src.txt"
    crlf "$file" "$z/licenses/$src.txt"
  done <"$stage/windows-sources.tsv"
} >"$stage/licenses-index.txt"
crlf "$stage/licenses-index.txt" "$z/licenses/README.txt"
find "$stage/zip" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
(cd "$stage/zip" && find "$zipname" | LC_ALL=C sort | TZ=UTC zip -X -9 -q "$DIST/$zipname.zip" -@)

# --- Debian package -------------------------------------------------------------------------------
# What the Linux programs have compiled in (header-only libraries) needs its notice in the
# copyright file; the libraries they load come with their own packages.
while IFS=$'\t' read -r src ver how file; do
  grep -q "(Debian source package $src)" packaging/debian/copyright ||
    die "the Linux programs now contain $src $ver ($how, notice in $file): add it to packaging/debian/copyright"
done <"$stage/linux-sources.tsv"

pkg=$stage/deb/root
doc=$pkg/usr/share/doc/orv-mssql-tool
mkdir -p "$pkg/DEBIAN" "$pkg/usr/bin" "$doc/examples" "$pkg/usr/share/man/man1"
install -m 0755 "$stage/linux/orv-mssql-tool" "$stage/linux/kiv-upload" "$pkg/usr/bin/"
sed 's|"D:\\\\orv\\\\backup"|"/var/lib/orv/backup"|' packaging/startParam.json >"$stage/startParam-linux.json"
grep -q '"/var/lib/orv/backup"' "$stage/startParam-linux.json" || die "the Linux sample keeps a Windows path"
install -m 0644 "$stage/startParam-linux.json" "$doc/examples/startParam.json"
guide "$stage/startParam-linux.json" | gzip -9n >"$doc/README.gz"
install -m 0644 packaging/debian/copyright "$doc/copyright"
{
  echo "orv-mssql-tool ($DEBVERSION) bookworm; urgency=medium"
  echo
  echo "  * Release $VERSION, built from git commit"
  echo "    $COMMIT."
  echo
  echo " -- orv-mssql-tool developers <orv-mssql-tool@example.org>  $DATE_RFC"
} | gzip -9n >"$doc/changelog.Debian.gz"
for m in orv-mssql-tool kiv-upload; do
  sed -e "s/@VERSION@/$VERSION/g" -e "s/@DATE@/$DATE_DAY/g" "packaging/debian/$m.1" | gzip -9n >"$pkg/usr/share/man/man1/$m.1.gz"
done
# Lintian's findings that are wrong for this package, each with its reason.
if [ -f packaging/debian/lintian-overrides ]; then
  mkdir -p "$pkg/usr/share/lintian/overrides"
  install -m 0644 packaging/debian/lintian-overrides "$pkg/usr/share/lintian/overrides/orv-mssql-tool"
fi
find "$pkg/usr/share" -type f -exec chmod 0644 {} +
find "$pkg" -type d -exec chmod 0755 {} +

# Dependencies from the libraries the programs load (dpkg-shlibdeps reads their symbols files).
mkdir -p "$stage/deb/debian"
printf 'Source: orv-mssql-tool\n\nPackage: orv-mssql-tool\nArchitecture: amd64\n' >"$stage/deb/debian/control"
shlibs=$(cd "$stage/deb" && dpkg-shlibdeps -O -eroot/usr/bin/orv-mssql-tool -eroot/usr/bin/kiv-upload 2>"$stage/shlibdeps.err") \
  || { cat "$stage/shlibdeps.err" >&2; die "dpkg-shlibdeps failed"; }
[ -s "$stage/shlibdeps.err" ] && cat "$stage/shlibdeps.err" >&2
depends=${shlibs#shlibs:Depends=}
installed_kib=$(du -k -s --apparent-size --exclude=DEBIAN "$pkg" | cut -f1)
sed -e "s/@DEBVERSION@/$DEBVERSION/" -e "s/@DEPENDS@/$depends/" -e "s/@INSTALLED_SIZE@/$installed_kib/" \
  packaging/debian/control >"$pkg/DEBIAN/control"
(cd "$pkg" && find usr -type f | LC_ALL=C sort | xargs md5sum) >"$pkg/DEBIAN/md5sums"
chmod 0644 "$pkg/DEBIAN/control" "$pkg/DEBIAN/md5sums"
find "$pkg" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
deb=$DIST/orv-mssql-tool_${DEBVERSION}_amd64.deb
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" >&2
log "Depends: $depends"

# Every finding down to the pedantic ones is shown, overridden ones too (O:, each with its reason).
# An error or a warning that is not overridden stops here (a second run: with --show-overrides,
# lintian would count the overridden ones as well).
log "lintian $(basename "$deb")"
lintian --pedantic --display-info --show-overrides "$deb" 2>&1 | grep -v 'running with root privileges' >&2 || true
lintian --fail-on error,warning "$deb" >/dev/null 2>&1 || die "lintian finds fault with the package"

# --- Debug information ----------------------------------------------------------------------------
find "$stage/linux-debug" "$stage/windows-debug" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
(cd "$stage/windows-debug" && LC_ALL=C ls | TZ=UTC zip -X -6 -q "$DIST/orv-mssql-tool-$VERSION-windows-x64-debug.zip" -@)
tar -C "$stage/linux-debug" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" -cf - . |
  xz -1 -T1 >"$DIST/orv-mssql-tool-$VERSION-linux-amd64-debug.tar.xz"

(cd "$DIST" && sha256sum orv-mssql-tool[-_]* >SHA256SUMS)
log "dist/ ($(( $(date +%s) - start )) s):"
(cd "$DIST" && ls -l --time-style=+ orv-mssql-tool[-_]* SHA256SUMS | awk '{ printf "  %10d  %s\n", $5, $NF }') >&2

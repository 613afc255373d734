#!/usr/bin/env bash
# Cross-builds orv-mssql-tool for Windows x86-64 on Debian 12 with the mingw-w64 posix toolchain.
#
#   scripts/build-windows.sh            # tools, dependencies, then the project into build-windows/
#   scripts/build-windows.sh --deps-only
#   scripts/build-windows.sh --trial    # as the first, with stand-ins for the Linux-only packages
#
# ORV_WINDOWS_BUILD_DIR names the build directory (default build-windows/), ORV_WINDOWS_BUILD_TYPE
# its build type (default RelWithDebInfo), ORV_WINDOWS_TARGETS the targets to build (default all,
# the tests included), ORV_WINDOWS_CMAKE_ARGS extra configure arguments, ORV_WINDOWS_FLAGS extra
# compile flags of the project (not of the dependencies).
#
# The Windows dependencies are built from Debian's source packages into a cache outside the clone,
# ${ORV_WINDOWS_DEPS:-$HOME/.cache/orv-windows-deps}, one folder per dependency named by its Debian
# source version and a hash of the recipe below; a folder already built is skipped, folders of
# other versions of the same dependency are removed. Every compile runs under `nice -n 19` with at
# most ${ORV_JOBS:-2} jobs: the machine is shared. Build times land in <cache>/<dep>/build-time.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DEPS=${ORV_WINDOWS_DEPS:-$HOME/.cache/orv-windows-deps}
JOBS=${ORV_JOBS:-2}
BUILD_DIR=${ORV_WINDOWS_BUILD_DIR:-$ROOT/build-windows}
BUILD_TYPE=${ORV_WINDOWS_BUILD_TYPE:-RelWithDebInfo}
read -r -a TARGETS <<<"${ORV_WINDOWS_TARGETS:-}"
TOOLCHAIN=$ROOT/cmake/toolchain-mingw-w64-x86_64.cmake
HOST=x86_64-w64-mingw32
CC_W=$HOST-gcc-posix
CXX_W=$HOST-g++-posix
NICE=(nice -n 19)
CACHE_LAYOUT=2
DEPS_ONLY=0
TRIAL=0
case "${1:-}" in
  --deps-only) DEPS_ONLY=1 ;;
  --trial) TRIAL=1 ;;
  "") ;;
  *) echo "usage: $0 [--deps-only|--trial]" >&2; exit 2 ;;
esac

log() { printf '[build-windows] %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# --- Host tools -----------------------------------------------------------------------------------

TOOL_PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools
  wine64 dpkg-dev patch cmake ninja-build pkg-config tcl make xz-utils ccache
)

# apt-get source needs deb-src lines. They are added for the suites and mirrors the machine already
# uses for its binary packages, so that sources come from the same place.
ensure_deb_src() {
  if apt-get source --print-uris -q curl >/dev/null 2>&1; then return; fi
  local main_uri="" sec_uri=""
  local uris
  uris=$(grep -hE '^[[:space:]]*(URIs:|deb[[:space:]])' /etc/apt/sources.list /etc/apt/sources.list.d/*.sources \
           /etc/apt/sources.list.d/*.list 2>/dev/null | grep -oE '(https?|file)://[^ ]+' || true)
  main_uri=$(grep -E '/debian/?$' <<<"$uris" | head -1 || true)
  sec_uri=$(grep -E '/debian-security/?$' <<<"$uris" | head -1 || true)
  [ -n "$main_uri" ] || main_uri=http://deb.debian.org/debian
  [ -n "$sec_uri" ] || sec_uri=http://deb.debian.org/debian-security
  log "adding deb-src entries for bookworm from $main_uri and $sec_uri"
  $SUDO tee /etc/apt/sources.list.d/orv-bookworm-src.sources >/dev/null <<EOF
Types: deb-src
URIs: $main_uri
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: $sec_uri
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  $SUDO apt-get update -q
}

ensure_tools() {
  local missing=() p
  for p in "${TOOL_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
  ensure_deb_src
}

# --- Dependencies ---------------------------------------------------------------------------------

# Newest version of a source package that apt knows.
src_version() {
  apt-cache showsrc "$1" | awk '/^Version:/ {print $2}' | sort -V | tail -1
}

# Fetches and unpacks (with Debian's patches applied) a source package into the current directory;
# prints the unpacked folder.
fetch_source() {
  local pkg=$1 ver=$2
  apt-get source -q "$pkg=$ver" >apt-source.log 2>&1 || { cat apt-source.log >&2; die "apt-get source $pkg=$ver failed"; }
  find . -mindepth 1 -maxdepth 1 -type d | head -1
}

# Our own patches to a dependency, scripts/windows-patches/<name>/*.patch (-p1, applied in name
# order after Debian's); each one says at its top why it is there.
PATCHES=$ROOT/scripts/windows-patches
cat_patches() {
  local p
  for p in "$PATCHES/$1"/*.patch; do [ -f "$p" ] && cat "$p"; done
  return 0
}
apply_patches() {
  local name=$1 src=$2 p
  for p in "$PATCHES/$name"/*.patch; do
    [ -f "$p" ] || continue
    log "$name: applying $(basename "$p")"
    patch -d "$src" -p1 --forward --quiet <"$p" || die "patch $p does not apply"
  done
}

CMAKE_CROSS=(
  -G Ninja -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64
  -DCMAKE_C_COMPILER=$CC_W -DCMAKE_CXX_COMPILER=$CXX_W -DCMAKE_RC_COMPILER=$HOST-windres
  -DCMAKE_FIND_ROOT_PATH=/usr/$HOST -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER
  -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY
  -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY
  "-DCMAKE_C_FLAGS=-D_WIN32_WINNT=0x0A00 -D_FILE_OFFSET_BITS=64"
  "-DCMAKE_CXX_FLAGS=-D_WIN32_WINNT=0x0A00 -D_FILE_OFFSET_BITS=64"
  -DBUILD_SHARED_LIBS=OFF
)

cmake_build_install() {
  local src=$1 prefix=$2; shift 2
  "${NICE[@]}" cmake -S "$src" -B cmake-build "${CMAKE_CROSS[@]}" -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >cmake-configure.log 2>&1 \
    || { tail -40 cmake-configure.log >&2; die "configure failed in $src"; }
  "${NICE[@]}" cmake --build cmake-build -j "$JOBS" >cmake-build.log 2>&1 || { tail -40 cmake-build.log >&2; die "build failed in $src"; }
  cmake --install cmake-build >cmake-install.log 2>&1 || { tail -20 cmake-install.log >&2; die "install failed in $src"; }
}

# libcurl over HTTP(S) only, TLS from Schannel so that certificates come from the Windows store;
# no OpenSSL, public suffix list, LDAP, compression or IDN.
recipe_curl() {
  local src=$1 prefix=$2
  cmake_build_install "$src" "$prefix" \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_MBEDTLS=OFF -DCURL_USE_WOLFSSL=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_GSSAPI=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DUSE_NGHTTP2=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DHTTP_ONLY=ON \
    -DBUILD_CURL_EXE=OFF -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DCURL_LTO=OFF
}

# SQLite's single-file form: the Debian source is the full tree, so the amalgamation is generated
# on the build host (tclsh and the host compiler) and then compiled once for Windows.
recipe_sqlite3() {
  local src=$1 prefix=$2
  mkdir -p amalgamation && (cd amalgamation && "${NICE[@]}" "$src/configure" --disable-tcl >configure.log 2>&1 \
    && "${NICE[@]}" make sqlite3.c >make.log 2>&1) || { tail -40 amalgamation/*.log >&2; die "sqlite3.c generation failed"; }
  mkdir -p "$prefix/include" "$prefix/lib"
  "${NICE[@]}" "$CC_W" -O2 -D_WIN32_WINNT=0x0A00 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_JSON1 \
    -DSQLITE_OMIT_LOAD_EXTENSION -c amalgamation/sqlite3.c -o sqlite3.o
  "$HOST-ar" rcs "$prefix/lib/libsqlite3.a" sqlite3.o
  cp amalgamation/sqlite3.h amalgamation/sqlite3ext.h "$prefix/include/"
}

recipe_googletest() {
  cmake_build_install "$1" "$2" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF
}

recipe_nlohmann_json() {
  cmake_build_install "$1" "$2" -DJSON_BuildTests=OFF -DJSON_Install=ON
}

recipe_fmt() {
  cmake_build_install "$1" "$2" -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON
}

# The portable C form (no assembler) of the CRC unit, the only part the agent links.
recipe_isal() {
  local src=$1 prefix=$2
  (cd "$src" && "${NICE[@]}" make -f Makefile.unx arch=noarch units=crc CC="$CC_W" AR="$HOST-ar" -j "$JOBS" lib \
     >make.log 2>&1) || { tail -40 "$src/make.log" >&2; die "isa-l build failed"; }
  mkdir -p "$prefix/include/isa-l" "$prefix/lib"
  cp "$src"/include/*.h "$prefix/include/isa-l/"
  cp "$src/bin/isa-l.a" "$prefix/lib/libisal.a"
}

# name:source-package:recipe
DEPENDENCIES=(
  "sqlite3:sqlite3:recipe_sqlite3"
  "googletest:googletest:recipe_googletest"
  "nlohmann-json:nlohmann-json3:recipe_nlohmann_json"
  "fmt:fmtlib:recipe_fmt"
  "isa-l:libisal:recipe_isal"
  "curl:curl:recipe_curl"
)

build_dependency() {
  local name=$1 pkg=$2 recipe=$3 ver key dir work start secs
  ver=$(src_version "$pkg")
  [ -n "$ver" ] || die "no source package $pkg (is there a deb-src entry?)"
  # A change to the recipe, to the shared flags or to the cache layout gives a new folder, as a new
  # version does.
  key=$( { echo "layout $CACHE_LAYOUT"; declare -f "$recipe" cmake_build_install; printf '%s\n' "${CMAKE_CROSS[@]}";
           cat_patches "$name"; } | sha256sum | cut -c1-8)
  dir="$DEPS/$name-${ver//:/_}-$key"
  if [ -f "$dir/.built" ]; then
    log "$name $ver: cached in $dir"
    return
  fi
  log "$name $ver: building into $dir"
  # Installed in place (pkg-config files and curl-config hold the prefix); the .built mark comes last,
  # so a folder without it is the remains of a broken run and is started afresh.
  find "$DEPS" -mindepth 1 -maxdepth 1 -name "$name-*" -exec rm -rf {} +
  find "$DEPS" -mindepth 1 -maxdepth 1 -name ".work-$name.*" -exec rm -rf {} +
  work=$(mktemp -d "$DEPS/.work-$name.XXXXXX")
  start=$(date +%s)
  (
    cd "$work"
    src=$(fetch_source "$pkg" "$ver")
    apply_patches "$name" "$work/${src#./}"
    "$recipe" "$work/${src#./}" "$dir"
  )
  secs=$(( $(date +%s) - start ))
  printf '%s %s %ss (nice -n 19, -j%s, load average at the end: %s)\n' "$name" "$ver" "$secs" "$JOBS" \
    "$(cut -d' ' -f1-3 /proc/loadavg)" >"$dir/build-time"
  touch "$dir/.built"
  rm -rf "$work"
  log "$name $ver: built in ${secs}s"
}

build_dependencies() {
  mkdir -p "$DEPS"
  local d name pkg recipe
  for d in "${DEPENDENCIES[@]}"; do
    IFS=: read -r name pkg recipe <<<"$d"
    build_dependency "$name" "$pkg" "$recipe"
  done
  log "dependency cache $DEPS: $(du -sh "$DEPS" | cut -f1)"
  cat "$DEPS"/*/build-time >&2
}

# --- The project ----------------------------------------------------------------------------------

# The project's CMake files still ask for packages that have no Windows build (OpenSSL, which only
# the Linux stand-in servers use, the agent's digests coming from CNG; libdw; unixODBC; Boost for the
# stand-in servers). --trial hands CMake empty stand-ins for them so that configure gets through and
# the build lists every place in the sources that still lacks a Windows side. Its result is a list
# of errors, never a program to ship.
write_trial_shims() {
  local dir=$BUILD_DIR/trial-shims
  rm -rf "$dir" && mkdir -p "$dir/include"
  ln -s /usr/include/boost "$dir/include/boost"
  cat >"$dir/FindOpenSSL.cmake" <<'EOF2'
set(OPENSSL_FOUND TRUE)
set(OpenSSL_FOUND TRUE)
if(NOT TARGET OpenSSL::Crypto)
  add_library(OpenSSL::Crypto INTERFACE IMPORTED)
  set_target_properties(OpenSSL::Crypto PROPERTIES INTERFACE_LINK_LIBRARIES bcrypt)
endif()
if(NOT TARGET OpenSSL::SSL)
  add_library(OpenSSL::SSL INTERFACE IMPORTED)
  set_target_properties(OpenSSL::SSL PROPERTIES INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
endif()
EOF2
  cat >"$dir/FindBoost.cmake" <<EOF2
set(Boost_FOUND TRUE)
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "$dir/include")
endif()
EOF2
  cat >"$dir/FindPkgConfig.cmake" <<'EOF2'
set(PKG_CONFIG_FOUND TRUE)
set(PkgConfig_FOUND TRUE)
# odbc is the system's odbc32; libdw has no Windows form (DbgHelp takes its place).
macro(pkg_check_modules prefix)
  set(${prefix}_FOUND TRUE)
  if(NOT TARGET PkgConfig::${prefix})
    add_library(PkgConfig::${prefix} INTERFACE IMPORTED)
    if("${ARGN}" MATCHES "odbc")
      set_target_properties(PkgConfig::${prefix} PROPERTIES INTERFACE_LINK_LIBRARIES odbc32)
    endif()
  endif()
endmacro()
EOF2
  echo "-DCMAKE_MODULE_PATH=$dir"
}

build_project() {
  export ORV_WINDOWS_DEPS="$DEPS"
  log "configuring $BUILD_DIR"
  mkdir -p "$BUILD_DIR"
  # CMake keeps the paths it found; when a dependency moved to a new folder (or the cache itself,
  # ORV_WINDOWS_DEPS), or the extra flags changed, configure afresh.
  local fresh=() seen
  seen=$(echo "$DEPS"; [ -z "${ORV_WINDOWS_FLAGS:-}" ] || echo "flags: $ORV_WINDOWS_FLAGS"
         cd "$DEPS" && ls -d ./*/.built 2>/dev/null | sort)
  if [ -f "$BUILD_DIR/CMakeCache.txt" ] && [ "$seen" != "$(cat "$BUILD_DIR/.deps-seen" 2>/dev/null)" ]; then
    fresh=(--fresh)
  fi
  # ccache, where the machine has it, keeps a second build of the same sources cheap.
  # Paths below the clone are hashed relative to it, so that another clone of the same sources (CI
  # clones afresh) finds the objects too.
  local launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
  fi
  # Extra configure arguments (for instance -DORV_WERROR=ON) come from ORV_WINDOWS_CMAKE_ARGS.
  local extra=()
  read -r -a extra <<<"${ORV_WINDOWS_CMAKE_ARGS:-}"
  # Extra compile flags join the toolchain's when the directory is configured afresh (CMake reads
  # CFLAGS and CXXFLAGS then); a change of them configures afresh (above).
  local flags=()
  if [ -n "${ORV_WINDOWS_FLAGS:-}" ]; then
    flags=(env "CFLAGS=$ORV_WINDOWS_FLAGS" "CXXFLAGS=$ORV_WINDOWS_FLAGS")
  fi
  if ! "${NICE[@]}" "${flags[@]}" cmake "${fresh[@]}" -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
         -DCMAKE_BUILD_TYPE="$BUILD_TYPE" "${launcher[@]}" "${extra[@]}" "$@"; then
    log "the Windows configure of the project failed (expected until the sources gain their Windows side;"
    log "--trial configures with stand-ins for the Linux-only packages and lists the compile errors)"
    return 1
  fi
  printf '%s\n' "$seen" >"$BUILD_DIR/.deps-seen"
  log "building $BUILD_DIR"
  local targets=()
  if [ ${#TARGETS[@]} -gt 0 ]; then targets=(--target "${TARGETS[@]}"); fi
  if ! "${NICE[@]}" cmake --build "$BUILD_DIR" -j "$JOBS" "${targets[@]}" -- -k 0; then
    log "the Windows build of the project failed (expected until the sources gain their Windows side)"
    return 1
  fi
  log "built: $(cd "$BUILD_DIR" && ls ./*.exe 2>/dev/null | tr '\n' ' ')"
}

ensure_tools
build_dependencies
[ "$DEPS_ONLY" = 1 ] && exit 0
if [ "$TRIAL" = 1 ]; then
  # No optimiser and no debug information: the trial is read for its errors only.
  build_project "$(write_trial_shims)" -DCMAKE_BUILD_TYPE=None
else
  build_project
fi

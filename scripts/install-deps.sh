#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the demo and the benchmarks need.
# Idempotent and non-interactive: packages already present are left alone.
#
#   scripts/install-deps.sh              # build, tests, demo, benchmarks
#   scripts/install-deps.sh --packaging  # and what scripts/package.sh and scripts/check-packages.sh use
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git curl ca-certificates
  libcurl4-openssl-dev libssl-dev libisal-dev libsqlite3-dev sqlite3
  nlohmann-json3-dev libfmt-dev
  unixodbc unixodbc-dev tdsodbc freetds-bin
  libboost-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  liblzma-dev libdw-dev python3 time procps openssl
)
case "${1:-}" in
  --packaging)
    # Release packages (stripping, dpkg-shlibdeps, zip) and their checks: lintian, a clean Debian
    # root to install the .deb into (mmdebstrap), unzip and Wine for the Windows zip. The Windows
    # cross tools come with scripts/build-windows.sh.
    PACKAGES+=(binutils dpkg-dev zip unzip xz-utils lintian mmdebstrap wine64) ;;
  "") ;;
  *) echo "usage: $0 [--packaging]" >&2; exit 2 ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Register the FreeTDS ODBC driver under the name the SQL Server client uses.
if ! odbcinst -q -d -n FreeTDS >/dev/null 2>&1; then
  drv=$(dpkg -L tdsodbc 2>/dev/null | grep -m1 '/libtdsodbc\.so$' || true)
  if [ -n "$drv" ]; then
    tmp=$(mktemp)
    printf '[FreeTDS]\nDescription=FreeTDS ODBC driver\nDriver=%s\n' "$drv" > "$tmp"
    $SUDO odbcinst -i -d -f "$tmp" >/dev/null
    rm -f "$tmp"
  fi
fi

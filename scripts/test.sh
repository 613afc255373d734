#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
gen=()
if command -v ninja >/dev/null 2>&1; then gen=(-G Ninja); fi
if [ -f "$BUILD_DIR/CMakeCache.txt" ]; then gen=(); fi
# Warnings are errors here; given on every run, so an existing build directory takes it too.
cmake -S . -B "$BUILD_DIR" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_WERROR=ON
cmake --build "$BUILD_DIR" -j "$JOBS"
cd "$BUILD_DIR"
ctest --output-on-failure -j "$JOBS" --timeout 900

#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
BUILD=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
# The build, its tests, the layering and fuzz builds and ccache take about
# 4 GB; say so at once rather than failing half-way with "No space left".
free_kb=$(df -Pk . | awk 'NR == 2 { print $4 }')
if [ -n "$free_kb" ] && [ "$free_kb" -lt 4000000 ]; then
  echo "test.sh: only $((free_kb / 1024)) MB free here; a full build and test run needs about 4 GB" >&2
fi
# ccache hashes the paths below this folder relative to it, and not the
# build folder's own path, so that the layering and smoke builds, each in a
# folder of its own beside this one, are served from this build's objects.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$JOBS"
if [ -x scripts/fuzz.sh ]; then bash scripts/fuzz.sh; fi
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 600 "$@"

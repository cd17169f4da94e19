#!/usr/bin/env bash
# Proves the module map of docs/ARCHITECTURE.md: builds every module as a
# shared library linked with --no-undefined, plus the program, in a build
# folder of its own (tests and benchmarks off). A module that calls into a
# module it does not link fails to link here; one that includes a header of
# a module it does not link fails to compile in every build.
set -euo pipefail
cd "$(dirname "$0")/.."
# Beside the test build and at its depth, so ccache finds the same objects
# (the include folders live in the build folder).
BUILD=${LAYERING_BUILD_DIR:-build-layering}
JOBS=${JOBS:-$(nproc)}
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPHONE_SHARED_CHECK=ON \
  -DPHONE_TESTS=OFF -DPHONE_BENCH=OFF -DPHONE_FUZZ=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS"
# Every module library was built shared (a static one would hide its
# undefined symbols until the program links), but audio: it holds code that
# is not position-independent, and the program audio_links checks it.
static=$(find "$BUILD/src" -name 'lib*.a' ! -name libaudio.a | sort)
if [ -n "$static" ]; then
  echo "layering: static libraries in the shared build:"
  echo "$static"
  exit 1
fi
echo "layering: every module links only what it declares"

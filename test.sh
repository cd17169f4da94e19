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

# Builds the tests do not need run beside them at idle priority (SCHED_IDLE):
# they get only the CPU time the tests leave, which is much of it while calls
# and browsers wait on real time, and they take none from a test that wants
# it. The fuzz targets' build, run after the tests; with
# PHONE_CHECK_LAYERING=1 (CI) also the layering build of
# scripts/check-layering.sh, reported after the tests.
idle() { if command -v chrt >/dev/null 2>&1; then chrt --idle 0 "$@"; else nice -n 19 "$@"; fi; }
# Once the tests are done, what still builds goes back to normal scheduling
# (the process and its descendants; a compiler started later inherits it).
unidle() {
  local p
  for p in "$@"; do
    chrt --other -p 0 "$p" >/dev/null 2>&1 || true
    # shellcheck disable=SC2046
    unidle $(ps -o pid= --ppid "$p" 2>/dev/null)
  done
}
beside=()
beside_names=()
start_beside() {  # name command...
  local name=$1
  shift
  idle env JOBS="$JOBS" "$@" >"$BUILD/$name.log" 2>&1 &
  beside+=($!)
  beside_names+=("$name")
}
if [ -x scripts/fuzz.sh ]; then start_beside fuzz-build bash scripts/fuzz.sh build; fi
if [ "${PHONE_CHECK_LAYERING:-0}" = 1 ]; then start_beside layering bash scripts/check-layering.sh; fi
finish_beside() {  # waits for each build beside the tests; 1 when one failed
  local i failed=0
  for i in "${!beside[@]}"; do
    if ! wait "${beside[$i]}"; then
      echo "test.sh: ${beside_names[$i]} failed:"
      tail -60 "$BUILD/${beside_names[$i]}.log"
      failed=1
    else
      tail -1 "$BUILD/${beside_names[$i]}.log"
    fi
  done
  beside=()
  return $failed
}
trap 'for p in "${beside[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT

status=0
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 600 "$@" || status=$?
if command -v chrt >/dev/null 2>&1; then unidle "${beside[@]}"; fi
finish_beside || status=1
if [ -x scripts/fuzz.sh ]; then bash scripts/fuzz.sh run || status=1; fi
exit $status

#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one briefly.
# FUZZ_SECONDS sets the time per target (default 5); FUZZ=0 skips.
# With an argument, only one half: `fuzz.sh build` or `fuzz.sh run` (the
# targets of an earlier build).
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${FUZZ:-1}" = "0" ] && exit 0
ls fuzz/*.cmake >/dev/null 2>&1 || exit 0
CLANGXX=$(command -v clang++-16 || true)
[ -n "$CLANGXX" ] || { echo "fuzz: clang++-16 missing, skipped"; exit 0; }
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
step=${1:-all}
case "$step" in all|build|run) ;; *) echo "usage: fuzz.sh [build|run]" >&2; exit 2 ;; esac
# g++ 12's <expected> asks for the C++20 concepts level that clang 16 does
# not announce yet, although it compiles the header fine.
# UndefinedBehaviorSanitizer stops the run at its first report, as
# AddressSanitizer does, so a finding fails the target.
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
FLAGS="-Wno-macro-redefined -D__cpp_concepts=202002L $SAN -fno-omit-frame-pointer"
if [ "$step" != run ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER="$CLANGXX" \
    -DCMAKE_CXX_FLAGS="$FLAGS" -DCMAKE_C_FLAGS="$SAN" \
    -DCMAKE_EXE_LINKER_FLAGS="$SAN" \
    -DPHONE_FUZZ=ON -DPHONE_TESTS=OFF -DPHONE_BENCH=OFF >/dev/null
  cmake --build "$BUILD" --target fuzzers -j "${JOBS:-$(nproc)}"
fi
[ "$step" = build ] && exit 0
secs=${FUZZ_SECONDS:-5}
# A target runs on one core: as many run at once as there are cores (four
# at most, each may take up to its memory limit), each for its full time;
# the results are told in the targets' order.
run_one() {
  local bin=$1 name corpus
  name=$(basename "$bin")
  corpus=$(mktemp -d)
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$corpus/"; fi
  if "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" >"$BUILD/$name.log" 2>&1; then
    echo ok >"$BUILD/$name.result"
  else
    echo failed >"$BUILD/$name.result"
  fi
  rm -rf "$corpus"
}
slots=$(nproc)
if [ "$slots" -gt 4 ]; then slots=4; fi
bins=()
for bin in "$BUILD"/fuzz/fuzz_*; do
  if [ -x "$bin" ]; then bins+=("$bin"); fi
done
running=0
for bin in "${bins[@]}"; do
  if [ "$running" -ge "$slots" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  rm -f "$BUILD/$(basename "$bin").result"
  run_one "$bin" &
  running=$((running + 1))
done
wait
status=0
for bin in "${bins[@]}"; do
  name=$(basename "$bin")
  if [ "$(cat "$BUILD/$name.result" 2>/dev/null)" = ok ]; then
    echo "fuzz: $name ok (${secs}s)"
  else
    echo "fuzz: $name FAILED"; tail -40 "$BUILD/$name.log"; status=1
  fi
done
exit $status

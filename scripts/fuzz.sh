#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one briefly.
# FUZZ_SECONDS sets the time per target (default 5); FUZZ=0 skips.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${FUZZ:-1}" = "0" ] && exit 0
ls fuzz/*.cmake >/dev/null 2>&1 || exit 0
CLANGXX=$(command -v clang++-16 || true)
[ -n "$CLANGXX" ] || { echo "fuzz: clang++-16 missing, skipped"; exit 0; }
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
# g++ 12's <expected> asks for the C++20 concepts level that clang 16 does
# not announce yet, although it compiles the header fine.
# UndefinedBehaviorSanitizer stops the run at its first report, as
# AddressSanitizer does, so a finding fails the target.
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
FLAGS="-Wno-macro-redefined -D__cpp_concepts=202002L $SAN -fno-omit-frame-pointer"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER="$CLANGXX" \
  -DCMAKE_CXX_FLAGS="$FLAGS" -DCMAKE_C_FLAGS="$SAN" \
  -DCMAKE_EXE_LINKER_FLAGS="$SAN" \
  -DPHONE_FUZZ=ON -DPHONE_TESTS=OFF -DPHONE_BENCH=OFF >/dev/null
cmake --build "$BUILD" --target fuzzers -j "$(nproc)"
secs=${FUZZ_SECONDS:-5}
status=0
for bin in "$BUILD"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  corpus=$(mktemp -d)
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$corpus/"; fi
  if "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" >"$BUILD/$name.log" 2>&1; then
    echo "fuzz: $name ok (${secs}s)"
  else
    echo "fuzz: $name FAILED"; tail -40 "$BUILD/$name.log"; status=1
  fi
  rm -rf "$corpus"
done
exit $status

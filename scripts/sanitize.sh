#!/usr/bin/env bash
# Sanitizer runs of the test suite:
#   address: AddressSanitizer + UndefinedBehaviorSanitizer (+ LeakSanitizer)
#            over every unit test (ctest label "unit"), in build-asan;
#   thread:  ThreadSanitizer over the units that run threads and the
#            PulseAudio backend's tests, in build-tsan.
# Usage: scripts/sanitize.sh [address|thread|all]   (default all)
# JOBS sets the build and test parallelism (default: the number of cores).
# Each test's time limit is three times the plain build's (the build's
# PHONE_TEST_TIMEOUT_FACTOR; ctest's --timeout would not override a test's own).
# Races and leaks inside libraries built without instrumentation are listed
# in tests/sanitizers/*.supp, each with the reason.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
which=${1:-all}
JOBS=${JOBS:-$(nproc)}
SUPP=$ROOT/tests/sanitizers
# The units whose code runs threads of its own or hands work to the
# executor (io threads, tasks, timers, audio, media and video threads, the
# log writer, the stores, the updater's marker watch, the GUI's pumps);
# config and protocol are single-threaded.
THREADED_UNITS=(base platform core logx sqlitedb sip sipstack wsapi media audio video single calllog contacts
  search updater app ui)

configure() {  # build-dir sanitizer
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPHONE_SANITIZE="$2" \
    -DPHONE_BENCH=OFF -DPHONE_FUZZ=OFF >/dev/null
}

status=0
if [ "$which" = all ] || [ "$which" = address ]; then
  configure build-asan address
  # Only what the unit tests need (the end-to-end tests are not run here).
  targets=()
  for d in tests/*/; do
    u=$(basename "$d")
    [ "$u" != e2e ] && [ -f "$d/CMakeLists.txt" ] && targets+=("tests/$u/all")
  done
  cmake --build build-asan -j "$JOBS" --target "${targets[@]}"
  echo "sanitize: AddressSanitizer + UndefinedBehaviorSanitizer over the unit tests"
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1:strict_init_order=1" \
  LSAN_OPTIONS="suppressions=$SUPP/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$SUPP/ubsan.supp" \
    ctest --test-dir build-asan -L unit -j "$JOBS" --output-on-failure || status=1
fi
if [ "$which" = all ] || [ "$which" = thread ]; then
  configure build-tsan thread
  targets=()
  for u in "${THREADED_UNITS[@]}"; do [ -d "tests/$u" ] && targets+=("tests/$u/all"); done
  # The sound devices' backend runs threads only against a real sound
  # server: its tests against a private PulseAudio server come along.
  targets+=(audio_e2e_test)
  cmake --build build-tsan -j "$JOBS" --target "${targets[@]}"
  echo "sanitize: ThreadSanitizer over ${THREADED_UNITS[*]} and the PulseAudio backend"
  for u in "${THREADED_UNITS[@]}"; do
    [ -d "build-tsan/tests/$u" ] || continue
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$SUPP/tsan.supp" \
      ctest --test-dir "build-tsan/tests/$u" -L unit -j "$JOBS" --output-on-failure || status=1
  done
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$SUPP/tsan.supp" \
    ctest --test-dir build-tsan/tests/e2e -R '^PulseServer\.' -j "$JOBS" --output-on-failure || status=1
fi
exit $status

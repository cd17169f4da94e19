#!/usr/bin/env bash
# clang-tidy with the project's .clang-tidy (naming rules) over src/.
# Usage: scripts/tidy.sh [build-dir] [files...]   (default: build, every .cpp)
# JOBS sets the parallelism (default: the number of cores). Needs clang-tidy-16
# (g++ 12's library wants a newer clang than 14 for C++23's <expected>).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
shift || true
JOBS=${JOBS:-$(nproc)}
TIDY=$(command -v clang-tidy-16 || true)
if [ -z "$TIDY" ]; then
  echo "tidy: clang-tidy-16 is not installed (apt-get install clang-tidy-16)" >&2
  exit 2
fi
[ -f "$BUILD/compile_commands.json" ] || cmake -S . -B "$BUILD" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# Generated sources (embedded files, version header) must exist.
cmake --build "$BUILD" --target base >/dev/null
# apm_glue.cpp is left out: clang rejects the WebRTC headers it includes
# (unique_ptr of a type they only declare), which g++ accepts.
if [ $# -gt 0 ]; then files=("$@"); else mapfile -t files < <(git ls-files 'src/*.cpp' | grep -v 'src/audio/apm_glue.cpp'); fi
# clang 16 has C++23's library features but reports an older concepts level
# than libstdc++ 12 checks for <expected>.
printf '%s\n' "${files[@]}" | xargs -P "$JOBS" -n 4 "$TIDY" -p "$BUILD" --quiet \
  --extra-arg=-std=c++2b --extra-arg=-Wno-builtin-macro-redefined --extra-arg=-D__cpp_concepts=202002L

#!/usr/bin/env bash
# Installs what is missing, builds the phone and starts it (headless when
# there is no display). Extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPHONE_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target sip-phone
args=("$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then args=(-headless "${args[@]}"); fi
# A program started from a download installs itself into the home folder and
# starts that copy; the one built here runs where it is, in the foreground.
export SIP_PHONE_NO_RELOCATE=1
exec "$BUILD/src/app/sip-phone" "${args[@]}"

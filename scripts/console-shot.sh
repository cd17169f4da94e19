#!/usr/bin/env bash
# The README's picture of the web console (docs/pictures/console.png), taken
# from the real headless program in the middle of a call: the browser tests'
# rig starts the program, kamailio and a SIPp callee on 127.0.0.1, headless
# chromium dials the callee from the console's dial dialog and takes the
# picture.
#   scripts/console-shot.sh [build folder]        (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cmake --build "$build" -j2 --target sip-phone web_rig
bash "$root/tests/web/setup.sh" "$root/tests/web" "$build/tests/web/node"
mkdir -p "$root/docs/pictures"
WEB_NODE_DIR="$build/tests/web/node" WEB_RIG="$build/tests/web/web_rig" WEB_ASSETS="$root/src/wsapi/web" \
  CHROMIUM="${CHROMIUM:-/usr/bin/chromium}" node "$root/scripts/console-shot.mjs" "$root/docs/pictures/console.png"

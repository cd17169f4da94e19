#!/usr/bin/env bash
# The node packages of the browser tests (package.json, package-lock.json)
# installed with `npm ci` into a folder of the build tree:
#   setup.sh <this folder> <node folder>
# Offline-safe: when the folder already holds the packages of this very lock
# file (its stamp), nothing is fetched. No browser is downloaded: the tests
# drive Debian's chromium.
set -euo pipefail
src=$1
dest=$2
mkdir -p "$dest"
want=$(sha256sum "$src/package-lock.json" | cut -d' ' -f1)
if [ -d "$dest/node_modules" ] && [ "$(cat "$dest/node_modules/.lock-sha256" 2>/dev/null)" = "$want" ]; then
  exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$dest/"
cd "$dest"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
npm ci --no-audit --no-fund --loglevel=error
echo "$want" > node_modules/.lock-sha256

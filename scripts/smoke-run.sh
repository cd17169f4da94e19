#!/usr/bin/env bash
# The user's first command on a fresh clone: ./run.sh configures and builds
# in a fresh build folder exactly as it does for the user, and the phone it
# starts (headless, with a home and XDG folders of its own) must come up
# with its web control answering and exit 0 on SIGTERM.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
pid=""
# A fresh build folder beside the test build and at its depth: the test
# build compiled the same sources with the same flags, and ccache finds them
# when every path below this folder is hashed relative to it (a folder
# outside it would put its own absolute path into every include flag).
own_build=""
if [ -z "${SMOKE_BUILD_DIR:-}" ]; then own_build=$(mktemp -d "$PWD/build-smoke.XXXXXX"); fi
build=${SMOKE_BUILD_DIR:-$own_build}
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
  if [ -n "$own_build" ]; then rm -rf "$own_build"; fi
}
trap cleanup EXIT
trap "exit 130" INT
trap "exit 143" TERM
mkdir -p "$work/home" "$work/config" "$work/data" "$work/cache" "$work/state" "$work/runtime"
chmod 700 "$work/runtime"

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# ccache finds its cache and its settings through HOME and the XDG folders,
# which the phone gets fresh ones of: keep the user's, or every compile
# would miss in an empty cache of its own.
if command -v ccache >/dev/null 2>&1; then
  CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)}
  CCACHE_CONFIGPATH=${CCACHE_CONFIGPATH:-$(ccache -sv | sed -n 's/^Config file: *//p')}
  export CCACHE_DIR CCACHE_CONFIGPATH
fi
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
  XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_STATE_HOME="$work/state" \
  XDG_RUNTIME_DIR="$work/runtime" BUILD_DIR="$build" \
  ./run.sh >"$work/out" 2>&1 </dev/null &
pid=$!

fail() { echo "smoke: FAILED: $*"; tail -30 "$work/out"; exit 1; }

# Building may take a while on a cold cache; the phone itself is up in well
# under a second once it runs.
port=""
for _ in $(seq 1 1800); do
  port=$(sed -n 's|^测试页面: http://127.0.0.1:\([0-9]*\)/$|\1|p' "$work/out" | head -1)
  [ -n "$port" ] && break
  kill -0 "$pid" 2>/dev/null || fail "run.sh ended before the phone came up"
  sleep 0.5
done
[ -n "$port" ] || fail "the phone did not come up"

ok=""
for _ in $(seq 1 100); do
  if curl -sf -o "$work/status" "http://127.0.0.1:$port/api/status"; then ok=1; break; fi
  sleep 0.1
done
[ -n "$ok" ] || fail "web control on port $port does not answer /api/status"

kill -TERM "$pid"
rc=0
for _ in $(seq 1 200); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "still running 20 s after SIGTERM"
wait "$pid" || rc=$?
pid=""
[ "$rc" -eq 0 ] || fail "exit status $rc after SIGTERM"
echo "smoke: ./run.sh built and started the phone (web control on $port), SIGTERM ended it with 0"

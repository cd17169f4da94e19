#!/usr/bin/env bash
# The user's first command on a fresh clone: ./run.sh configures and builds
# in a fresh build folder exactly as it does for the user, and the phone it
# starts (headless, with a home and XDG folders of its own) must come up
# with its web control answering and exit 0 on SIGTERM.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/config" "$work/data" "$work/cache" "$work/state" "$work/runtime"
chmod 700 "$work/runtime"
build=${SMOKE_BUILD_DIR:-$work/build}

# The test build compiled the same sources with the same flags: let ccache
# find them from another build folder.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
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

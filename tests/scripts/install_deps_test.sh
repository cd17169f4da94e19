#!/usr/bin/env bash
# The install script against stand-ins for the package tools: it installs
# only what is missing, touches nothing when all is there, and after
# installing kamailio stops the package's own service without ending any
# other process that happens to be called kamailio.
set -euo pipefail
script=$(cd "$(dirname "$0")/../.." && pwd)/scripts/install-deps.sh
work=$(mktemp -d)
sentinel=""
cleanup() { [ -n "$sentinel" ] && kill "$sentinel" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir -p "$work/bin"
# dpkg-query: every package installed except those listed in $MISSING
cat >"$work/bin/dpkg-query" <<'SH'
#!/bin/sh
pkg=$(eval echo "\${$#}")
for m in $MISSING; do [ "$m" = "$pkg" ] && exit 1; done
echo "install ok installed"
SH
for tool in apt-get systemctl invoke-rc.d update-rc.d sudo; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$work" >"$work/bin/$tool"
done
chmod +x "$work/bin/"*
run() { PATH="$work/bin:$PATH" MISSING="$1" bash "$script" >"$work/out" 2>&1 || fail "script failed: $(cat "$work/out")"; }

# A process of the user's that is called kamailio.
cp "$(command -v sleep)" "$work/kamailio"
"$work/kamailio" 300 &
sentinel=$!

# 1. all installed: no package tool is called
: >"$work/calls"
run ""
[ ! -s "$work/calls" ] || fail "tools called although nothing is missing: $(cat "$work/calls")"

# 2. a missing library: installed, no service touched
: >"$work/calls"
run "libopus-dev"
grep -q "apt-get install .*libopus-dev" "$work/calls" || fail "missing package not installed"
! grep -Eq "systemctl|invoke-rc.d|update-rc.d" "$work/calls" || fail "service touched without installing kamailio"

# 3. kamailio missing: installed and its service disabled; the user's process lives on
: >"$work/calls"
run "kamailio"
grep -q "apt-get install .*kamailio" "$work/calls" || fail "kamailio not installed"
grep -Eq "^(systemctl disable --now|invoke-rc.d) kamailio" "$work/calls" || fail "kamailio's service not stopped: $(cat "$work/calls")"
kill -0 "$sentinel" 2>/dev/null || fail "a process named kamailio was ended"
echo "install-deps: 3 passed, 0 failed"

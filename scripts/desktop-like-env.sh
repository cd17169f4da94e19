#!/usr/bin/env bash
# Runs a command on a machine made to look like an agent's desktop, to show
# that the test suite neither needs nor touches one:
#   scripts/desktop-like-env.sh [-p PHONE] COMMAND...
# e.g. scripts/desktop-like-env.sh ctest --test-dir build -j4 --timeout 600
# For the command's run there are, all in a scratch folder standing in for
# the user's home (the real one is not used):
#   - an X display (Xvfb) with openbox and a tray (trayer), as DISPLAY;
#   - a session bus (dbus-daemon with the machine's own session
#     configuration, so every installed service can be started on it) with
#     the notification daemon dunst on it, as DBUS_SESSION_BUS_ADDRESS;
#   - a user PulseAudio in the runtime folder XDG_RUNTIME_DIR, as PULSE_SERVER;
#   - a phone of the same user (PHONE, the build's sip-phone by default)
#     running on that display with its web server on the default port 8765.
# Afterwards it lists the files that appeared in that home during the
# command (the phone's own among them), and stops all it started. Needs Xvfb, openbox, trayer, dunst,
# dbus-daemon and pulseaudio.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
phone="$root/build/src/app/sip-phone"
if [ "${1:-}" = -p ]; then
  phone=$2
  shift 2
fi
[ $# -gt 0 ] || { echo "usage: $0 [-p PHONE] COMMAND..." >&2; exit 2; }
for tool in Xvfb openbox trayer dunst dbus-daemon pulseaudio; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is not installed" >&2; exit 2; }
done

desk=$(mktemp -d "${TMPDIR:-/tmp}/desktop-like.XXXXXX")
pids=()
stop_all() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[$i]}" 2>/dev/null || true; done
  if [ -n "${bus_pid:-}" ]; then kill "$bus_pid" 2>/dev/null || true; fi
  if [ -f "$desk/run/pulse/pid" ]; then kill "$(cat "$desk/run/pulse/pid")" 2>/dev/null || true; fi
  rm -rf "$desk"
}
trap stop_all EXIT

export HOME="$desk/home" XDG_RUNTIME_DIR="$desk/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$desk/log"
chmod 700 "$XDG_RUNTIME_DIR"

# The display: the server writes the number it took.
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1920x1080x24 -nolisten tcp >"$desk/log/xvfb.log" 2>&1 &
pids+=($!)
read -r -u "$fd" num
exec {fd}<&-
export DISPLAY=":$num"
openbox --sm-disable >"$desk/log/openbox.log" 2>&1 &
pids+=($!)
trayer --edge top --align right --widthtype request --height 24 >"$desk/log/trayer.log" 2>&1 &
pids+=($!)

# The session bus, and the notification daemon on it.
read -r DBUS_SESSION_BUS_ADDRESS bus_pid < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 | paste -sd' ')
export DBUS_SESSION_BUS_ADDRESS
dunst >"$desk/log/dunst.log" 2>&1 &
pids+=($!)

# The user's sound server.
pulseaudio --daemonize=yes --exit-idle-time=-1 --log-target=file:"$desk/log/pulse.log"
export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"

# The user's own phone, on the default web port.
SIP_PHONE_NO_RELOCATE=1 "$phone" >"$desk/log/phone.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  if (exec 3<>/dev/tcp/127.0.0.1/8765) 2>/dev/null; then break; fi
  sleep 0.2
done

echo "desktop-like: DISPLAY=$DISPLAY DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
echo "desktop-like: XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR PULSE_SERVER=$PULSE_SERVER HOME=$HOME"
dbus-send --session --print-reply --dest=org.freedesktop.Notifications /org/freedesktop/Notifications \
  org.freedesktop.Notifications.GetServerInformation >/dev/null && echo "desktop-like: dunst answers on the bus"
pactl info >/dev/null && echo "desktop-like: PulseAudio answers"
(exec 3<>/dev/tcp/127.0.0.1/8765) 2>/dev/null && echo "desktop-like: the user's phone listens on 8765"
# What the phone and the sound server write as they start (settings, the
# desktop entry and the link handler's cache, the default devices) comes
# first: the list is taken once the link handler's cache is there and the
# list has not changed for 3 s.
for _ in $(seq 120); do
  [ -f "$HOME/.local/share/applications/mimeinfo.cache" ] && break
  sleep 0.5
done
find "$HOME" -type f | sort >"$desk/before"
for _ in $(seq 30); do
  sleep 3
  find "$HOME" -type f | sort >"$desk/now"
  cmp -s "$desk/before" "$desk/now" && break
  mv "$desk/now" "$desk/before"
done

phone_log="$HOME/.config/zuro-dad-eroza/logs/sip-phone.log"
logged=$(wc -l <"$phone_log" 2>/dev/null || echo 0)
status=0
"$@" || status=$?

find "$HOME" -type f | sort >"$desk/after"
echo "desktop-like: files that appeared in the user's home during the run:"
comm -13 "$desk/before" "$desk/after" | sed "s|^$HOME|~|"
echo "desktop-like: what the user's phone logged during the run:"
tail -n +"$((logged + 1))" "$phone_log" 2>/dev/null
kill -0 "${pids[-1]}" 2>/dev/null && echo "desktop-like: the user's phone still runs"
exit $status

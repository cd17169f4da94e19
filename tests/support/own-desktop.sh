#!/usr/bin/env bash
# Runs a test program (the command line given) as ctest starts every test:
# with a HOME and runtime folder of its own, made empty for this run and
# removed after it, and without the variables that lead to the desktop of
# whoever runs the suite: the session bus, the X or Wayland display, the
# sound server, the session manager, the input method, the other XDG
# folders, the desktop's choice of Qt platform, theme and scale. A test that
# needs one of them starts its own and sets it; one that forgets reaches
# nothing of the user's (a bus address that leads nowhere keeps libdbus from
# starting a bus of its own on a display), and writes no settings,
# autostart entry or link handler into the user's folders.
set -u
base=$(mktemp -d "${TMPDIR:-/tmp}/phone-test.XXXXXX") || exit 1
trap 'rm -rf "$base"' EXIT
mkdir -p "$base/home" "$base/run"
chmod 700 "$base/run"

unset_args=()
for name in $(compgen -e); do
  case $name in
    XDG_* | DBUS_SESSION_BUS_* | DISPLAY | WAYLAND_* | XAUTHORITY | SESSION_MANAGER | PULSE_* | PIPEWIRE_* | \
      QT_* | GTK_* | GDK_* | XMODIFIERS | DESKTOP_SESSION | GNOME_* | KDE_* | BROWSER | SSH_AUTH_SOCK | \
      GPG_AGENT_INFO)
      unset_args+=(-u "$name")
      ;;
  esac
done

env "${unset_args[@]}" HOME="$base/home" XDG_RUNTIME_DIR="$base/run" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$base/run/no-bus" "$@"

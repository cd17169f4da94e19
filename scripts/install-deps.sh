#!/usr/bin/env bash
# Installs the whole build and test stack with apt-get. Idempotent: when every
# package is already installed it returns at once without touching apt.
set -euo pipefail

PACKAGES=(
  # build tools
  build-essential cmake ninja-build ccache pkg-config clang-16 libclang-rt-16-dev clang-tidy-16
  # test and bench frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libboost-dev libboost-system-dev libboost-thread-dev libssl-dev nlohmann-json3-dev libfmt-dev
  libsqlite3-dev zlib1g-dev libsrtp2-dev libopus-dev libvpx-dev libopenh264-dev
  libavcodec-dev libavutil-dev libswscale-dev libyuv-dev libtgowt-dev libpulse-dev
  libturbojpeg0-dev libpng-dev qt6-base-dev qt6-base-dev-tools qt6-svg-dev
  # the toolkit's own texts in Chinese (file dialogs, standard buttons), loaded at run time
  qt6-translations-l10n
  # real peers and test tools
  kamailio kamailio-tls-modules sip-tester baresip-core pulseaudio pulseaudio-utils
  # the openssl command: the TLS end-to-end tests make their CA and server certificates with it
  openssl
  # baresip's paced player ("alsa,pulse") reaches PulseAudio through the ALSA pulse plugin
  libasound2-plugins
  ffmpeg xvfb xauth fonts-wqy-microhei
  # the desktop GUI tests: a window manager and a tray host under Xvfb; the
  # window properties read back (xprop, xwininfo; wmctrl) and the pointer
  # driven (xdotool) by the native window tests
  openbox trayer x11-utils wmctrl xdotool
  # the native window functions speak X11 (EWMH) over xcb
  libxcb1-dev
  # desktop notifications go to the notification service over D-Bus (libdbus);
  # the tests start a private bus with dbus-daemon
  libdbus-1-dev dbus-daemon
  # a WebSocket client that is not ours, for the web control end-to-end test,
  # and an HTTP client that is not ours for its contact routes
  python3-websockets curl
  # linphone-daemon: a softphone nobody here wrote, for the call interop tests;
  # its H.264 encoder (the build has only a decoder) for the video call tests
  linphone-cli mediastreamer2-plugin-openh264
  # twinkle: a second softphone nobody here wrote (its command-line mode), for the
  # call interop tests; sipvicious: the SIP scanners (svmap, svwar, svcrack) the
  # listener's robustness test runs against the phone
  twinkle sipvicious
  # ip: addresses and routes inside a network namespace (the network watcher's test)
  iproute2
  # a real browser for the SDK and console tests (driven by playwright-core, which
  # downloads no browser of its own)
  chromium
  # xdg-open and xdg-mime: the sip: link handler's end-to-end test opens a link the
  # desktop's way, and the program sets the scheme defaults with xdg-mime;
  # desktop-file-validate checks the desktop entries the program writes
  xdg-utils desktop-file-utils
)
# node and npm run the browser tests and the TypeScript check of the SDK's
# declarations. A machine may already carry a node whose package provides npm
# (and conflicts with Debian's), so these two are checked by command.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
# kamailio's package starts a system service of its own; the tests start
# theirs on other ports. When this run installed the package, stop and
# disable just that service through its service manager. A kamailio that
# was there before, or one the user runs by hand, is left alone.
for p in "${missing[@]}"; do
  [ "$p" = kamailio ] || continue
  if [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
    $SUDO systemctl disable --now kamailio.service >/dev/null 2>&1 || true
  elif command -v invoke-rc.d >/dev/null 2>&1; then
    # the init script stops the daemon of its own pid file only
    $SUDO invoke-rc.d kamailio stop >/dev/null 2>&1 || true
    $SUDO update-rc.d kamailio disable >/dev/null 2>&1 || true
  fi
done

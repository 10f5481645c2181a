#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it. Without an X display it
# starts a virtual one (Xvfb) with a window manager (openbox, so that a click focuses the window
# under it as on a desktop), and tells the application, which then prints each pairing window
# (its QR code, link and code) for whoever reads the terminal. Stopping the script (Ctrl-C,
# SIGINT or SIGTERM) stops the application, the window manager and the Xvfb it started; nothing
# is left behind.
# VELMORA_APP names an executable to start instead of installing and building the release one
# (a debug or test build).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
app_binary=${VELMORA_APP:-}
if [ -z "$app_binary" ]; then
  "$root/scripts/deps.sh"
  "$root/scripts/build.sh" release
  app_binary="$root/build/release/Velmora/velmora"
fi

app=""
wm=""
xvfb=""
numberFile=""
app_arguments=()
stop() {
  if [ -n "$1" ]; then
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
stop_all() {
  # The application first, so it never outlives its display; then the display's window manager
  # and the display.
  stop "$app"
  stop "$wm"
  stop "$xvfb"
  if [ -n "$numberFile" ]; then rm -f "$numberFile"; fi
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -z "${DISPLAY:-}" ]; then
  numberFile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$numberFile" 2>/dev/null &
  xvfb=$!
  for _ in $(seq 100); do [ -s "$numberFile" ] && break; sleep 0.1; done
  [ -s "$numberFile" ] || { echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$numberFile")"
  echo "No X display: started a virtual one on $DISPLAY"
  if command -v openbox >/dev/null; then
    openbox --sm-disable >/dev/null 2>&1 &
    wm=$!
    # Openbox manages the display once its check window is on the root window.
    for _ in $(seq 100); do
      xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
      sleep 0.1
    done
  else
    echo "openbox is not installed: on this display a click does not move the keyboard focus" >&2
  fi
  app_arguments+=(--virtual-display)
fi

# In the background, so that a signal to this script is handled at once rather than after the
# application has ended by itself.
"$app_binary" "${app_arguments[@]}" "$@" &
app=$!
status=0
wait "$app" || status=$?
app=""
exit "$status"

#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it. Without an X display it
# starts a virtual one (Xvfb) for the application. Stopping the script (Ctrl-C, SIGINT or
# SIGTERM) stops the application and the Xvfb it started; nothing is left behind.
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
xvfb=""
numberFile=""
stop_all() {
  # The application first, so it never outlives its display; then the display.
  if [ -n "$app" ]; then
    kill -TERM "$app" 2>/dev/null || true
    wait "$app" 2>/dev/null || true
  fi
  if [ -n "$xvfb" ]; then
    kill -TERM "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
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
fi

# In the background, so that a signal to this script is handled at once rather than after the
# application has ended by itself.
"$app_binary" "$@" &
app=$!
status=0
wait "$app" || status=$?
app=""
exit "$status"

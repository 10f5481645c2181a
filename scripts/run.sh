#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it. Without an X display it
# starts a virtual one (Xvfb) for the application and stops it when the application ends.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" release

if [ -z "${DISPLAY:-}" ]; then
  numberFile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$numberFile" 2>/dev/null &
  xvfb=$!
  trap 'kill $xvfb 2>/dev/null; rm -f "$numberFile"' EXIT
  for _ in $(seq 100); do [ -s "$numberFile" ] && break; sleep 0.1; done
  [ -s "$numberFile" ] || { echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$numberFile")"
  echo "No X display: started a virtual one on $DISPLAY"
fi
"$root/build/release/app/velmora" "$@"

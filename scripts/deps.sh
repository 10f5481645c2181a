#!/usr/bin/env bash
# Installs every Debian package listed in scripts/debian-packages.txt that is missing.
# Fast when everything is present: apt-get update runs only when something must be installed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$here/debian-packages.txt" | grep -v '^$')

missing=()
for pkg in "${wanted[@]}"; do
  # "name?cmd=tool": wanted only when the command is not already on PATH.
  if [[ "$pkg" == *"?cmd="* ]]; then
    command -v "${pkg#*?cmd=}" >/dev/null 2>&1 && continue
    pkg=${pkg%%\?*}
  fi
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing ${#missing[@]} Debian packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# Services that come with these packages (avahi, dbus) are started by the tests themselves.
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

#!/bin/sh
# Installs the MCP tool servers the tests meet (pinned in npm/package-lock.json) into the folder
# given as the only argument, once: a later run with the same lock file does nothing. Safe to run
# from several tests at once. Fails (non-zero) when npm cannot reach its registry.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
dest=$1
mkdir -p "$dest"
exec 9>"$dest/.install.lock"
flock 9
if [ -f "$dest/node_modules/.installed" ] && cmp -s "$here/npm/package-lock.json" "$dest/package-lock.json"; then
  exit 0
fi
cp "$here/npm/package.json" "$here/npm/package-lock.json" "$dest/"
cd "$dest"
npm ci --ignore-scripts --no-audit --no-fund --cache "$dest/.npm-cache" \
  --fetch-retries=1 --fetch-timeout=30000
touch node_modules/.installed

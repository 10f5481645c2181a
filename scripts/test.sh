#!/usr/bin/env bash
# Installs what is missing, builds the tests (with sanitizers) and runs every test.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" test
cd "$root/build/test"
exec ctest --output-on-failure --timeout 600 -j "${VELMORA_JOBS:-$(nproc)}" "$@"

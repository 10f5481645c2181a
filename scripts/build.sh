#!/usr/bin/env bash
# Configures and builds one flavour of the project: "release" (the application), "test"
# (tests and benchmarks with AddressSanitizer and UndefinedBehaviorSanitizer), or "tsan" (the same
# under ThreadSanitizer, for hunting data races by hand; CI does not build it).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
flavour=${1:-release}
shift || true
build="$root/build/$flavour"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
# Builds of other checkouts of the project share cached objects: the working folder stays out
# of the hash (debug information then names the folder that first compiled the file).
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
jobs=${VELMORA_JOBS:-$(nproc)}

case "$flavour" in
  release) options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TESTS=OFF -DVELMORA_BENCHMARKS=OFF) ;;
  test)    options=(-DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON) ;;
  bench)   options=(-DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF) ;;
  tsan)    options=(-DCMAKE_BUILD_TYPE=Debug -DVELMORA_TSAN=ON -DVELMORA_BENCHMARKS=OFF) ;;
  *) echo "usage: build.sh release|test|bench|tsan [ninja targets...]" >&2; exit 2 ;;
esac

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja "${options[@]}" >/dev/null
fi
cmake --build "$build" --parallel "$jobs" -- "$@"

#!/usr/bin/env bash
# Builds one libFuzzer target with clang (address and undefined-behaviour sanitizers, leak
# detection on) from the given sources and runs it for a bounded time, starting from the seed
# folder and keeping what it learns in OUTPUT_DIR/corpus. Fails on any crash, leak, sanitizer
# report or failed check of the harness; exits 77 (skipped) when clang++ is not installed.
#   fuzz_target.sh NAME OUTPUT_DIR SEED_DIR "PKG-CONFIG MODULES" SOURCE...
# Sources are paths inside the repository. The run lasts VELMORA_FUZZ_SECONDS (default 20).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
name=${1:?usage: fuzz_target.sh NAME OUTPUT_DIR SEED_DIR MODULES SOURCE...}
out=${2:?output folder}
seeds=${3:?seed folder}
modules=${4-}
shift 4
seconds=${VELMORA_FUZZ_SECONDS:-20}

if ! command -v clang++ >/dev/null 2>&1; then
  echo "clang++ is not installed; skipping the $name fuzz run"
  exit 77
fi

mkdir -p "$out/corpus" "$out/artifacts" "$out/objects"
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(ccache); fi
cflags=()
libs=()
if [ -n "$modules" ]; then
  read -r -a cflags <<<"$(pkg-config --cflags $modules)"
  read -r -a libs <<<"$(pkg-config --libs $modules)"
fi
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -I"$root")

objects=()
pids=()
for source in "$@"; do
  object="$out/objects/$(echo "${source%.cpp}" | tr / _).o"
  "${launcher[@]}" clang++ "${flags[@]}" "${cflags[@]}" -c "$root/$source" -o "$object" &
  pids+=($!)
  objects+=("$object")
done
for pid in "${pids[@]}"; do wait "$pid"; done
clang++ "${flags[@]}" "${objects[@]}" -o "$out/$name" "${libs[@]}"

"$out/$name" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -error_exitcode=1 \
  -print_final_stats=1 -artifact_prefix="$out/artifacts/" "$out/corpus" "$seeds"

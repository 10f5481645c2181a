#!/usr/bin/env bash
# Builds the frame decoder's libFuzzer target with clang (address and undefined-behaviour
# sanitizers, leak detection on) and runs it for a bounded time. Fails on any crash, leak,
# sanitizer report or broken round trip; exits 77 (skipped) when clang++ is not installed.
#   fuzz_frame_decoder.sh OUTPUT_DIR [SECONDS]   (SECONDS also from VELMORA_FUZZ_SECONDS)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out=${1:?usage: fuzz_frame_decoder.sh OUTPUT_DIR [SECONDS]}
seconds=${2:-${VELMORA_FUZZ_SECONDS:-30}}

if ! command -v clang++ >/dev/null 2>&1; then
  echo "clang++ is not installed; skipping the frame decoder fuzz run"
  exit 77
fi

mkdir -p "$out/corpus" "$out/seeds" "$out/artifacts"
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(ccache); fi

sources=(
  "$root"/kit/binary_io.cpp "$root"/kit/codec_error.cpp "$root"/kit/control_frame.cpp
  "$root"/kit/frame_codec.cpp "$root"/kit/halcyrine.cpp "$root"/kit/input_frame.cpp
  "$root"/kit/uuid.cpp "$root"/kit/video_chunk.cpp "$root"/platform/unicode.cpp
  "$root"/tests/kit/fuzz_frame_decoder.cpp
)
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -I"$root")
objects=()
pids=()
for source in "${sources[@]}"; do
  object="$out/$(basename "${source%.cpp}").o"
  "${launcher[@]}" clang++ "${flags[@]}" $(pkg-config --cflags icu-uc libsodium) -c "$source" -o "$object" &
  pids+=($!)
  objects+=("$object")
done
for pid in "${pids[@]}"; do wait "$pid"; done
clang++ "${flags[@]}" "${objects[@]}" -o "$out/fuzz_frame_decoder" \
  $(pkg-config --libs icu-uc icu-i18n libsodium)

# A few well-formed frames of each domain as a starting point.
seed() { printf "$2" > "$out/seeds/$1"; }
seed hello '\x01\x00\x00\x00\x0c\x00\x01A\x00\x01B\x00\x00\x00\x02\x01\x01\x03'
seed start-video '\x01\x00\x05\x00\x0e\x1e\x07\x80\x04\x38\x03\x00\x00\x00\x01\x00\x00\x1f\x40'
seed run-task '\x01\x00\x07\x00\x09\x00\x02go\x01\x00\x01s\x02'
seed thumbnail '\x01\x00\x30\x00\x08\x01\x00\x01w\x00\x02\xab\xcd'
seed clipboard '\x01\x00\x31\x00\x08\x00\x00\x00\x00\x05\x00\x01h'
seed mouse-move '\x01\x01\x00\x00\x04\xff\xff\x01\x2c'
seed text '\x01\x01\x07\x00\x04\x00\x02hi'
seed activate-app '\x01\x02\x04\x00\x17\xe6\x21\xe1\xf8\xc3\x6c\x49\x5a\x93\xfc\x0c\x24\x7a\x3e\x6e\x5f\x00\x01a\x00\x00\x00\x02'
seed video '\x01\x03\x00\x00\x11\x01\x02\x03\x04\x00\x02\x00\x03\x01\x06\x40\x03\x84\x00\x00\x01\x65'
# Frames at the payload limit: a full memory list, and a hello without its tail whose tail
# would no longer fit when written back.
{ printf '\x01\x00\x0f\xff\xe3\xff\xe1'; head -c 65505 /dev/zero | tr '\0' 'a'; } > "$out/seeds/full-list"
{ printf '\x01\x00\x00\xff\xe3\xff\xdb'; head -c 65499 /dev/zero | tr '\0' 'd'
  printf '\x00\x00\x00\x00\x00\x01'; } > "$out/seeds/hello-at-limit"

"$out/fuzz_frame_decoder" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -error_exitcode=1 -print_final_stats=1 -artifact_prefix="$out/artifacts/" \
  "$out/corpus" "$out/seeds"

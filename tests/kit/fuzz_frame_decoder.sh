#!/usr/bin/env bash
# The frame decoder's libFuzzer target (built and run by tests/support/fuzz_target.sh) with seeds
# made here: a few well-formed frames of each domain and frames at the payload limit. Fails on
# any crash, leak, sanitizer report or broken round trip; exits 77 (skipped) without clang++.
#   fuzz_frame_decoder.sh OUTPUT_DIR [SECONDS]   (SECONDS also from VELMORA_FUZZ_SECONDS)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out=${1:?usage: fuzz_frame_decoder.sh OUTPUT_DIR [SECONDS]}
seconds=${2:-${VELMORA_FUZZ_SECONDS:-30}}

mkdir -p "$out/seeds"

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

VELMORA_FUZZ_SECONDS=$seconds exec "$root/tests/support/fuzz_target.sh" fuzz_frame_decoder "$out" "$out/seeds" \
  "icu-uc icu-i18n libsodium" \
  kit/binary_io.cpp kit/codec_error.cpp kit/control_frame.cpp kit/frame_codec.cpp kit/halcyrine.cpp \
  kit/input_frame.cpp kit/uuid.cpp kit/video_chunk.cpp platform/unicode.cpp tests/kit/fuzz_frame_decoder.cpp

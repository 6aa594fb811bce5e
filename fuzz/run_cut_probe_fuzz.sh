#!/usr/bin/env bash
# Builds the libFuzzer targets of the interval cut and the stereoscopic probe
# with clang (ASan + UBSan) and runs each from a seed corpus of files made by
# our own muxer (the reader fuzzer's seed maker, with 192-byte and damaged
# copies), with the format's tokens as a dictionary.
#
#   fuzz/run_cut_probe_fuzz.sh [SECONDS] [WORKDIR]
#
# SECONDS (per target) defaults to 60, WORKDIR to build-fuzz-cut/ at the
# repository root. A crash leaves its input in WORKDIR/artifacts/ and makes
# the script fail.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
work="${2:-$root/build-fuzz-cut}"
cxx="${CLANGXX:-clang++}"
# The targets write every input to a file (the exported functions take a
# path): in memory where there is a RAM file system, as on disk the reader
# target ran at a quarter of the speed.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
# Inputs up to 128 KiB reach the reader scan's second block (512 packets,
# 96256 bytes) and the stereoscopic probe's second read (348 packets).
max_len="${FUZZ_MAX_LEN:-131072}"
mkdir -p "$work/seeds" "$work/edit_seeds" "$work/edit_corpus" "$work/probe_corpus" "$work/artifacts"

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -I"$root/include" -I"$root/src" -DTS188_BUILDING -pthread)
fuzz_flags=(-fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
platform=("$root"/src/base/crc32_mpeg.cpp "$root"/src/platform/file_io.cpp "$root"/src/platform/background_thread.cpp
          "$root"/src/platform/handle_table.cpp "$root"/src/platform/after_fork.cpp)

"$cxx" "${flags[@]}" "${fuzz_flags[@]}" "$root/fuzz/edit_fuzz.cpp" "$root"/src/edit/*.cpp \
  "$root"/src/read/*.cpp "$root/src/api/edit_api.cpp" "${platform[@]}" -o "$work/edit_fuzz"
"$cxx" "${flags[@]}" "${fuzz_flags[@]}" "$root/fuzz/probe_fuzz.cpp" "$root"/src/probe/*.cpp \
  "$root"/src/read/*.cpp "$root/src/api/probe_api.cpp" "${platform[@]}" -o "$work/probe_fuzz"

"$cxx" "${flags[@]}" "$root/fuzz/make_reader_seeds.cpp" "$root"/src/base/*.cpp "$root"/src/mux/*.cpp \
  "$root"/src/platform/*.cpp "$root"/src/api/mux_api.cpp -o "$work/make_reader_seeds"
"$work/make_reader_seeds" "$work/seeds"
# The editor's seeds: an interval of 0.2 s to 0.6 s ahead of each file (two
# little-endian doubles).
for seed in "$work"/seeds/*; do
  { printf '\x9a\x99\x99\x99\x99\x99\xc9\x3f\x33\x33\x33\x33\x33\x33\xe3\x3f'; cat "$seed"; } \
    >"$work/edit_seeds/$(basename "$seed")"
done

run() {
  local target="$1" length="$2"; shift 2
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" \
  UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
    "$work/$target" -max_total_time="$seconds" -max_len="$length" -timeout=20 -rss_limit_mb=4096 \
    -print_final_stats=1 -dict="$root/fuzz/ts.dict" -artifact_prefix="$work/artifacts/${target}-" "$@"
}
# The cut keeps its 32 KiB: the scan it shares with the reader is the reader
# target's to take past its first block.
# Inputs that once failed run first, every time.
run edit_fuzz 32768 "$work/edit_corpus" "$work/edit_seeds" "$root/fuzz/regressions/edit"
run probe_fuzz "$max_len" "$work/probe_corpus" "$work/seeds"

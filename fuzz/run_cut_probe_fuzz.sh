#!/usr/bin/env bash
# Builds the libFuzzer targets of the interval cut and the stereoscopic probe
# with clang (ASan + UBSan) and runs each from a seed corpus of files made by
# our own muxer (the reader fuzzer's seed maker).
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
mkdir -p "$work/seeds" "$work/edit_seeds" "$work/edit_corpus" "$work/probe_corpus" "$work/artifacts"

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -I"$root/include" -I"$root/src" -DTS188_BUILDING -pthread)
fuzz_flags=(-fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
platform=("$root"/src/platform/file_io.cpp "$root"/src/platform/background_thread.cpp)

"$cxx" "${flags[@]}" "${fuzz_flags[@]}" "$root/fuzz/edit_fuzz.cpp" "$root"/src/edit/*.cpp \
  "$root"/src/read/*.cpp "$root/src/api/edit_api.cpp" "${platform[@]}" -o "$work/edit_fuzz"
"$cxx" "${flags[@]}" "${fuzz_flags[@]}" "$root/fuzz/probe_fuzz.cpp" "$root"/src/probe/*.cpp \
  "$root"/src/read/*.cpp "$root/src/api/probe_api.cpp" "${platform[@]}" -o "$work/probe_fuzz"

"$cxx" "${flags[@]}" "$root/fuzz/make_reader_seeds.cpp" "$root"/src/mux/*.cpp \
  "$root"/src/platform/*.cpp "$root"/src/api/mux_api.cpp -o "$work/make_reader_seeds"
"$work/make_reader_seeds" "$work/seeds"
# The editor's seeds: an interval of 0.2 s to 0.6 s ahead of each file (two
# little-endian doubles).
for seed in "$work"/seeds/*; do
  { printf '\x9a\x99\x99\x99\x99\x99\xc9\x3f\x33\x33\x33\x33\x33\x33\xe3\x3f'; cat "$seed"; } \
    >"$work/edit_seeds/$(basename "$seed")"
done

run() {
  local target="$1"; shift
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" \
  UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
    "$work/$target" -max_total_time="$seconds" -max_len=32768 -timeout=20 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/${target}-" "$@"
}
run edit_fuzz "$work/edit_corpus" "$work/edit_seeds"
run probe_fuzz "$work/probe_corpus" "$work/seeds"

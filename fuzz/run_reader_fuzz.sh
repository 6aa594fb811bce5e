#!/usr/bin/env bash
# Builds the reader's libFuzzer target with clang (ASan + UBSan) and runs it
# from a seed corpus of files made by our own muxer (192-byte and damaged
# copies among them), with the format's tokens as a dictionary.
#
#   fuzz/run_reader_fuzz.sh [SECONDS] [WORKDIR]
#
# SECONDS defaults to 60, WORKDIR to build-fuzz/ at the repository root. A
# crash leaves its input in WORKDIR/artifacts/ and makes the script fail.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
work="${2:-$root/build-fuzz}"
cxx="${CLANGXX:-clang++}"
# The targets write every input to a file (the exported functions take a
# path): in memory where there is a RAM file system, as on disk the reader
# target ran at a quarter of the speed.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
# Inputs up to 128 KiB reach the reader scan's second block (512 packets,
# 96256 bytes) and the stereoscopic probe's second read (348 packets).
max_len="${FUZZ_MAX_LEN:-131072}"
mkdir -p "$work/seeds" "$work/corpus" "$work/artifacts"

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -I"$root/include" -I"$root/src" -DTS188_BUILDING -pthread)
reader_sources=("$root"/src/base/*.cpp "$root"/src/read/*.cpp "$root"/src/api/read_api.cpp
                "$root"/src/platform/file_io.cpp "$root"/src/platform/background_thread.cpp
                "$root"/src/platform/handle_table.cpp "$root"/src/platform/after_fork.cpp)

"$cxx" "${flags[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  "$root/fuzz/reader_fuzz.cpp" "${reader_sources[@]}" -o "$work/reader_fuzz"

# Seeds come from the library itself: mux and read sources, no sanitizers needed.
"$cxx" "${flags[@]}" "$root/fuzz/make_reader_seeds.cpp" "$root"/src/base/*.cpp "$root"/src/mux/*.cpp \
  "$root"/src/platform/*.cpp "$root"/src/api/mux_api.cpp -o "$work/make_reader_seeds"
"$work/make_reader_seeds" "$work/seeds"

# Regression inputs found earlier run first, as part of the corpus.
regressions=()
[ -d "$root/fuzz/regressions" ] && regressions=("$root/fuzz/regressions")

ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" \
UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
  "$work/reader_fuzz" -max_total_time="$seconds" -max_len="$max_len" -timeout=20 -rss_limit_mb=4096 \
  -print_final_stats=1 -dict="$root/fuzz/ts.dict" -artifact_prefix="$work/artifacts/" \
  "$work/corpus" "$work/seeds" "${regressions[@]}"

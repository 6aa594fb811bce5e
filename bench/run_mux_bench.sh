#!/usr/bin/env bash
# Muxing throughput of `ts188 mux --fast` (plain, and with a callback that
# counts the bytes) next to `ffmpeg -c copy -f mpegts` on the same
# elementary streams, in the same run; then the library's own throughput and
# its allocations per frame.
#
#   bench/run_mux_bench.sh [LOOPS] [RUNS]
#
# LOOPS copies of the bundled H.264 and AAC clips are concatenated into the
# input (default 2000: about 276 MB); each command runs RUNS times (default
# 3) and its best time counts. Work files go to $BENCH_DIR (default
# build-bench/mux-bench-data), removed at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
loops="${1:-2000}"
runs="${2:-3}"
build="$root/build-bench"
work="${BENCH_DIR:-$build/mux-bench-data}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTS188_BUILD_BENCH=ON \
  -DTS188_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target ts188_cli mux_alloc_count mux_throughput >/dev/null
cli="$build/tools/ts188"

mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
video="$work/loop.h264"
audio="$work/loop.adts"
: >"$video"
: >"$audio"
for _ in $(seq "$loops"); do
  cat "$root/testdata/clip_h264.h264" >>"$video"
  cat "$root/testdata/clip_aac.adts" >>"$audio"
done
in_bytes=$(( $(stat -c %s "$video") + $(stat -c %s "$audio") ))
echo "input: $loops loops, $(( in_bytes / 1000000 )) MB ($(( loops * 100 )) video frames, $(( loops * 189 )) audio frames)"

# Best wall time in seconds of RUNS runs of a command that writes OUT. OUT
# is removed before each run, outside the timing: emptying the previous
# run's output (and the write-back that ext4 forces when a file emptied on
# opening is closed) is not muxing work.
best() {
  local out="$1" best_t=""
  shift
  for _ in $(seq "$runs"); do
    local t0 t1 t
    rm -f "$out"
    t0=$(date +%s.%N)
    "$@" >/dev/null
    t1=$(date +%s.%N)
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')
    if [ -z "$best_t" ] || awk -v t="$t" -v b="$best_t" 'BEGIN { exit !(t < b) }'; then
      best_t=$t
    fi
  done
  echo "$best_t"
}

mbps() { awk -v n="$in_bytes" -v t="$1" 'BEGIN { printf "%.1f", n / 1e6 / t }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

t_ours=$(best "$work/ours.ts" "$cli" mux --fast --video "$video" --audio "$audio" --record "$work/ours.ts")
t_cb=$(best "$work/ours_cb.ts" "$cli" mux --fast --callback --video "$video" --audio "$audio" --record "$work/ours_cb.ts")
t_ff=$(best "$work/ffmpeg.ts" ffmpeg -nostdin -v error -y -f h264 -framerate 25 -i "$video" -f aac -i "$audio" \
  -map 0:v -map 1:a -c copy -f mpegts "$work/ffmpeg.ts")

printf '%-28s %8.3f s  %8s MB/s  %s\n' "ts188 mux --fast" "$t_ours" "$(mbps "$t_ours")" \
  "$(stat -c %s "$work/ours.ts") bytes out"
printf '%-28s %8.3f s  %8s MB/s  %s\n' "ts188 mux --fast --callback" "$t_cb" "$(mbps "$t_cb")" \
  "$(stat -c %s "$work/ours_cb.ts") bytes out"
printf '%-28s %8.3f s  %8s MB/s  %s\n' "ffmpeg -c copy -f mpegts" "$t_ff" "$(mbps "$t_ff")" \
  "$(stat -c %s "$work/ffmpeg.ts") bytes out"
echo "ratio ours/ffmpeg (throughput): $(ratio "$t_ff" "$t_ours"), with callback: $(ratio "$t_ff" "$t_cb")"

echo "the library alone, one caller writing both streams:"
"$build/bench/mux_throughput" "$root/testdata/clip_h264.h264" "$root/testdata/clip_aac.adts" "$loops" \
  "$work/throughput.ts"

echo "allocations (counting malloc replacement):"
"$build/bench/mux_alloc_count" "$root/testdata/clip_h264.h264" "$root/testdata/clip_aac.adts" 20

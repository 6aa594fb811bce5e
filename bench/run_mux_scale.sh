#!/usr/bin/env bash
# Clock keeping of many paced muxers in one process, pinned to two cores.
#
#   bench/run_mux_scale.sh [SECONDS] [MUXERS...]
#
# Defaults: 20 s for 64, 256 and 1024 muxers. The cores are $BENCH_CPUS
# (default 0,1); with $BENCH_RECORD set (e.g. /dev/null) every muxer also
# records there. The build goes to build-bench.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-20}"
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(64 256 1024)
build="$root/build-bench"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTS188_BUILD_BENCH=ON \
  -DTS188_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target mux_scale >/dev/null
for n in "${counts[@]}"; do
  taskset -c "${BENCH_CPUS:-0,1}" "$build/bench/mux_scale" "$n" "$seconds" ${BENCH_RECORD:+"$BENCH_RECORD"}
done

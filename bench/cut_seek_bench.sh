#!/usr/bin/env bash
# Cut benchmark (not a test): a 30 s clip from the middle of long recordings,
# `ts188 cut` next to `ffmpeg -ss ... -t 30 -c copy` run alongside, cold (the
# source dropped from the page cache with posix_fadvise(POSIX_FADV_DONTNEED)
# before each run, so no root is needed) and warm. For each run: the wall
# time, and the bytes the process read from the disk (getrusage's block
# input count) and through read calls (/proc/<pid>/io's rchar).
#
#   bench/cut_seek_bench.sh [BUILD_DIR] [HOURS...]
#
# BUILD_DIR holds a built ts188 command (default build-bench at the
# repository root, configured and built when missing); HOURS are the
# recordings' lengths (default 2 8). The recordings are made once in WORKDIR
# (default /work/.cut-bench, kept for later runs): ffmpeg encodes a minute of
# testsrc2 at 720p, 4 Mbit/s H.264 and AAC, and `ts188 mux --fast --loop`
# repeats it for the length.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
[ $# -gt 0 ] && shift
hours=(2 8)
[ $# -gt 0 ] && hours=("$@")
work="${CUT_BENCH_DIR:-/work/.cut-bench}"
runs="${CUT_BENCH_RUNS:-3}"
if [ ! -x "$build/tools/ts188" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTS188_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target ts188_cli >/dev/null
fi
mkdir -p "$work"
if [ ! -s "$work/minute.h264" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1280x720:r=25:d=60 \
    -f lavfi -i sine=f=440:r=48000:d=60 -map 0:v -c:v libx264 -preset veryfast -b:v 3800k \
    -maxrate 3800k -bufsize 3800k -g 50 -bsf:v dump_extra=freq=keyframe -f h264 "$work/minute.h264" \
    -map 1:a -c:a aac -b:a 128k -f adts "$work/minute.adts"
fi
for h in "${hours[@]}"; do
  rec="$work/rec_${h}h.ts"
  if [ ! -s "$rec" ]; then
    "$build/tools/ts188" mux --fast --loop --duration $((h * 3600)) --video "$work/minute.h264" \
      --audio "$work/minute.adts" --record "$rec" >/dev/null
  fi
done

python3 - "$build/tools/ts188" "$work" "$runs" "${hours[@]}" <<'PY'
import os, subprocess, sys, time

cli, work, runs, hours = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]

def drop(path):
    fd = os.open(path, os.O_RDONLY)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)

def run(cmd):
    """Wall seconds, bytes from the disk, bytes through read calls."""
    start = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rchar = 0
    # /proc/<pid>/io is gone once the process is reaped: read it while the
    # process is a zombie, before wait4 reaps it.
    os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
    try:
        with open(f"/proc/{p.pid}/io") as f:
            rchar = int(next(l for l in f if l.startswith("rchar")).split()[1])
    except OSError:
        pass
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - start
    if status != 0:
        raise SystemExit(f"failed: {' '.join(cmd)}")
    return wall, usage.ru_inblock * 512, rchar

def median(values):
    return sorted(values)[len(values) // 2]

print(f"{'recording':>10} {'tool':>7} {'cache':>5} {'seconds':>8} {'disk MB':>8} {'read MB':>8}")
for h in hours:
    rec = os.path.join(work, f"rec_{h}h.ts")
    mid = int(h) * 1800.0 + 0.37
    out = os.path.join(work, "clip.ts")
    tools = {
        "ts188": [cli, "cut", rec, out, "--from", f"{mid}", "--to", f"{mid + 30}"],
        "ffmpeg": ["ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", f"{mid}", "-i", rec,
                   "-t", "30", "-c", "copy", "-f", "mpegts", out],
    }
    size = os.path.getsize(rec) / 1e9
    for name, cmd in tools.items():
        for cache in ("cold", "warm"):
            results = []
            for _ in range(runs):
                if cache == "cold":
                    drop(rec)
                results.append(run(cmd))
            wall = median([r[0] for r in results])
            disk = median([r[1] for r in results]) / 1e6
            read = median([r[2] for r in results]) / 1e6
            print(f"{h + ' h':>10} {name:>7} {cache:>5} {wall:8.3f} {disk:8.1f} {read:8.1f}"
                  f"   ({size:.1f} GB)")
    os.remove(out)
PY

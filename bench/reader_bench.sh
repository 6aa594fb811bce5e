#!/usr/bin/env bash
# Reader benchmark (not a test), on a warm page cache:
#   - index scan of a large file without summary (TsReadCreate), in MB/s, next
#     to cat, ffprobe -show_packets and ffmpeg's demux of the same file;
#   - the same scan of a copy damaged every megabyte (a sync byte lost and
#     a run of garbage bytes inserted), which must stay within 2x of it;
#   - a fetch of every sample (sizing call, then the read), in samples/s;
#   - TsReadCreate on files with summary of 10 MB and 1 GB.
#
#   bench/reader_bench.sh [BUILD_DIR] [SIZE_MB]
#
# BUILD_DIR holds a built libts188 (default build-bench at the repository
# root, configured and built when missing); SIZE_MB is the scanned file's size
# (default 400). The files are made by looping the bundled clips through our
# muxer, in a temporary folder that is removed at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
size_mb="${2:-400}"
if [ ! -e "$build/src/libts188.so" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTS188_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target ts188 >/dev/null
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cat > "$work/driver.cpp" <<'CPP'
// make OUT MB summary(0|1) | damage IN OUT | scan FILE | fetch FILE | open FILE
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ts188.h"

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

static Bytes Load(const std::string& path) {
    Bytes d;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) { std::perror(path.c_str()); std::exit(1); }
    unsigned char b[65536];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0) d.insert(d.end(), b, b + n);
    std::fclose(f);
    return d;
}

// H.264 access units: everything up to and including each slice (one per picture).
static std::vector<std::pair<Bytes, bool>> AccessUnits(const Bytes& d) {
    std::vector<std::pair<Bytes, bool>> out;
    size_t begin = 0;
    bool key = false;
    for (size_t i = 0; i + 4 < d.size(); ++i) {
        if (d[i] || d[i + 1] || d[i + 2] != 1) continue;
        const int type = d[i + 3] & 0x1F;
        size_t next = d.size();
        for (size_t j = i + 3; j + 3 < d.size(); ++j)
            if (!d[j] && !d[j + 1] && d[j + 2] == 1) { next = (d[j - 1] == 0) ? j - 1 : j; break; }
        if (type == 5) key = true;
        if (type == 1 || type == 5) {
            out.emplace_back(Bytes(d.begin() + begin, d.begin() + next), key);
            begin = next;
            key = false;
        }
        i = next - 1;
    }
    return out;
}

static std::vector<Bytes> AdtsFrames(const Bytes& d) {
    std::vector<Bytes> out;
    for (size_t pos = 0; pos + 7 <= d.size();) {
        const size_t len = ((d[pos + 3] & 3u) << 11) | (d[pos + 4] << 3) | (d[pos + 5] >> 5);
        if (len < 7 || pos + len > d.size()) break;
        out.emplace_back(d.begin() + pos, d.begin() + pos + len);
        pos += len;
    }
    return out;
}

static double Seconds(Clock::time_point a) {
    return std::chrono::duration<double>(Clock::now() - a).count();
}

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 6) {
        auto video = AccessUnits(Load(std::string(argv[5]) + "/clip_h264.h264"));
        auto audio = AdtsFrames(Load(std::string(argv[5]) + "/clip_aac.adts"));
        const double limit = std::atof(argv[3]) * 1e6;
        void* h = nullptr;
        if (TsCreate(argv[2], nullptr, nullptr, nullptr, nullptr, &h, nullptr, nullptr, 0)) return 1;
        if (std::atoi(argv[4])) TsSetUserPrivate(h);
        double written = 0;
        size_t v = 0, a = 0;
        while (written < limit) {
            const double vt = v / 25.0, at = a * 1024 / 48000.0;
            if (vt <= at) {
                auto& f = video[v++ % video.size()];
                TsWriteVideo(h, vt, f.first.data(), f.first.size(), f.second, 0.0);
                written += f.first.size() * 1.1;
            } else {
                auto& f = audio[a++ % audio.size()];
                TsWriteAudio(h, at, f.data(), f.size(), 0.0);
                written += f.size() * 1.1;
            }
        }
        return TsDestroy(h) == 0 ? 0 : 1;
    }
    if (mode == "damage" && argc == 4) {
        // Every megabyte: one sync byte gone, then 100 bytes of garbage with
        // sync bytes in it.
        Bytes d = Load(argv[2]);
        Bytes out;
        out.reserve(d.size() + d.size() / 10000);
        for (size_t at = 0; at < d.size(); at += 1000000) {
            const size_t end = std::min(d.size(), at + 1000000);
            const size_t mark = out.size();
            out.insert(out.end(), d.begin() + at, d.begin() + end);
            out[mark + 188 * 100] = 0x00;
            for (int i = 0; i < 100; ++i) out.push_back(i % 7 ? 0x5A : 0x47);
        }
        FILE* f = std::fopen(argv[3], "wb");
        if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size()) return 1;
        std::fclose(f);
        return 0;
    }
    if (argc != 3) return 2;
    void* h = nullptr;
    auto t0 = Clock::now();
    if (TsReadCreate(argv[2], &h) != 0) return 1;
    const double open = Seconds(t0);
    double duration;
    unsigned long vc, ac;
    TsReadGetProperty(h, &duration, &vc, &ac);
    if (mode == "scan") {
        std::printf("%.6f %lu %lu\n", open, vc, ac);
    } else if (mode == "open") {
        std::printf("%.9f\n", open);
    } else if (mode == "fetch") {
        Bytes buffer(8 << 20);
        unsigned long long bytes = 0;
        t0 = Clock::now();
        for (int video = 1; video >= 0; --video) {
            const unsigned long n = video ? vc : ac;
            for (unsigned long i = 0; i < n; ++i) {
                unsigned long size = 0;
                double t;
                int key;
                long r = video ? TsReadGetVideoSample(h, i, nullptr, &size, nullptr, nullptr)
                               : TsReadGetAudioSample(h, i, nullptr, &size, nullptr);
                if (r || size > buffer.size()) return 1;
                r = video ? TsReadGetVideoSample(h, i, buffer.data(), &size, &t, &key)
                          : TsReadGetAudioSample(h, i, buffer.data(), &size, &t);
                if (r) return 1;
                bytes += size;
            }
        }
        std::printf("%.6f %lu %llu\n", Seconds(t0), vc + ac, bytes);
    }
    TsReadDestroy(h);
    return 0;
}
CPP
g++ -std=c++20 -O2 -I"$root/include" "$work/driver.cpp" -L"$build/src" -lts188 \
  -Wl,-rpath,"$build/src" -o "$work/driver"
d="$work/driver"

echo "making files (looped clips through our muxer)..."
"$d" make "$work/big.ts" "$size_mb" 0 "$root/testdata"
"$d" make "$work/s10.ts" 10 1 "$root/testdata"
"$d" make "$work/s1g.ts" 1024 1 "$root/testdata"
"$d" damage "$work/big.ts" "$work/damaged.ts"
bytes=$(stat -c %s "$work/big.ts")
mb=$(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1e6 }')
cat "$work/big.ts" "$work/damaged.ts" "$work/s10.ts" "$work/s1g.ts" > /dev/null  # warm the page cache

# Wall time of a command in seconds, best of 3.
best() {
  local best="" t
  for _ in 1 2 3; do
    local s e
    s=$(date +%s.%N); "$@" > /dev/null 2>&1; e=$(date +%s.%N)
    t=$(awk -v s="$s" -v e="$e" 'BEGIN { print e - s }')
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
  done
  echo "$best"
}
rate() { awk -v b="$bytes" -v t="$1" 'BEGIN { printf "%8.0f MB/s  (%.3f s)", b / 1e6 / t, t }'; }

echo
echo "file: $mb MB without summary"
scan_best=""
for _ in 1 2 3; do
  read -r t vc ac < <("$d" scan "$work/big.ts")
  if [ -z "$scan_best" ] || awk -v a="$t" -v b="$scan_best" 'BEGIN { exit !(a < b) }'; then scan_best=$t; fi
done
printf "%-40s %s  %s video, %s audio samples\n" "ts188 index scan (TsReadCreate)" "$(rate "$scan_best")" "$vc" "$ac"
damaged_best=""
for _ in 1 2 3; do
  if ! read -r t dvc dac < <("$d" scan "$work/damaged.ts"); then t=""; fi
  [ -n "$t" ] || { damaged_best=""; break; }
  if [ -z "$damaged_best" ] || awk -v a="$t" -v b="$damaged_best" 'BEGIN { exit !(a < b) }'; then damaged_best=$t; fi
done
if [ -n "$damaged_best" ]; then
  printf "%-40s %s  %s video, %s audio samples, %.2fx the undamaged time\n" \
    "  the same, damaged every megabyte" "$(rate "$damaged_best")" "$dvc" "$dac" \
    "$(awk -v a="$damaged_best" -v b="$scan_best" 'BEGIN { print a / b }')"
else
  printf "%-40s %s\n" "  the same, damaged every megabyte" "does not open"
fi
printf "%-40s %s\n" "cat FILE > /dev/null" "$(rate "$(best sh -c "cat '$work/big.ts' > /dev/null")")"
if command -v ffprobe > /dev/null; then
  printf "%-40s %s\n" "ffprobe -show_packets" "$(rate "$(best ffprobe -v error -show_packets "$work/big.ts")")"
  printf "%-40s %s\n" "ffmpeg -i FILE -c copy -f null -" \
    "$(rate "$(best ffmpeg -nostdin -v error -i "$work/big.ts" -c copy -f null -)")"
fi
read -r t n fb < <("$d" fetch "$work/big.ts")
awk -v t="$t" -v n="$n" -v b="$fb" \
  'BEGIN { printf "%-40s %8.0f samples/s  (%d samples, %.0f MB of sample data, %.3f s)\n", "fetch of every sample (size + read)", n / t, n, b / 1e6, t }'
for f in s10 s1g; do
  fbest=""
  for _ in 1 2 3 4 5; do
    t=$("$d" open "$work/$f.ts")
    if [ -z "$fbest" ] || awk -v a="$t" -v b="$fbest" 'BEGIN { exit !(a < b) }'; then fbest=$t; fi
  done
  awk -v t="$fbest" -v s="$(stat -c %s "$work/$f.ts")" \
    'BEGIN { printf "%-40s %8.1f us\n", sprintf("TsReadCreate with summary, %.0f MB", s / 1e6), t * 1e6 }'
done

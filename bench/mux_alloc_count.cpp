// Counts heap allocations of the muxer per video and per audio frame. The
// program replaces malloc and its relatives (glibc: the real ones are
// __libc_*), which operator new uses too, so every allocation of the library,
// the standard library and the timer thread is counted.
//
//   mux_alloc_count VIDEO.h264 AUDIO.adts [LOOPS]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_clip.h"
#include "ts188.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {
std::atomic<unsigned long long> allocations{0};
}

extern "C" {
void* malloc(size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void* aligned_alloc(size_t a, size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(a, n);
}
void* memalign(size_t a, size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    *out = __libc_memalign(a, n);
    return *out ? 0 : 12;  // ENOMEM
}
}

namespace {

using ts188bench::Clip;
using ts188bench::Load;

int Sink(unsigned char*, unsigned long, void*) { return 0; }

// Writes `loops` passes of the clip, one stream at a time, and returns the
// allocations made during that stream's writes (the first frame, which
// starts the clock and its thread, is written before counting).
void Measure(const Clip& video, const Clip& audio, int loops, bool withCallback) {
    void* h = nullptr;
    if (TsCreate("/dev/null", nullptr, nullptr, nullptr, nullptr, &h, nullptr, nullptr, 0) < 0) {
        std::fprintf(stderr, "TsCreate failed\n");
        std::exit(1);
    }
    TsSetFileSegmentDuration(h, 0);
    if (withCallback) TsSetCallBack(h, Sink, nullptr);
    auto v = [&](size_t i, int loop) {
        return TsWriteVideo(h, loop * video.duration + i / 25.0,
                            const_cast<unsigned char*>(video.frames[i].data()),
                            video.frames[i].size(), video.keys[i] ? 1 : 0, 0.0);
    };
    auto a = [&](size_t i, int loop) {
        const double t = loop * audio.duration + i * 1024 / 48000.0;
        return TsWriteAudio(h, t, const_cast<unsigned char*>(audio.frames[i].data()),
                            audio.frames[i].size(), 0.0);
    };
    v(0, 0);
    a(0, 0);
    unsigned long long frames = 0;
    const unsigned long long v0 = allocations.load();
    for (int loop = 0; loop < loops; ++loop)
        for (size_t i = (loop == 0); i < video.frames.size(); ++i, ++frames) v(i, loop);
    const unsigned long long videoAllocs = allocations.load() - v0;
    const unsigned long long videoFrames = frames;
    frames = 0;
    const unsigned long long a0 = allocations.load();
    for (int loop = 0; loop < loops; ++loop)
        for (size_t i = (loop == 0); i < audio.frames.size(); ++i, ++frames) a(i, loop);
    const unsigned long long audioAllocs = allocations.load() - a0;
    TsDestroy(h);
    std::printf(
        "%-16s video: %llu allocations in %llu frames (%.4f per frame); "
        "audio: %llu in %llu frames (%.4f per frame)\n",
        withCallback ? "with callback" : "record only", videoAllocs, videoFrames,
        static_cast<double>(videoAllocs) / videoFrames, audioAllocs, frames,
        static_cast<double>(audioAllocs) / frames);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: mux_alloc_count VIDEO.h264 AUDIO.adts [LOOPS]\n");
        return 2;
    }
    const int loops = argc > 3 ? std::atoi(argv[3]) : 20;
    Clip video, audio;
    if (!Load(argv[1], ts188cli::StreamFormat::kH264, video) ||
        !Load(argv[2], ts188cli::StreamFormat::kAdts, audio))
        return 1;
    Measure(video, audio, loops, false);
    Measure(video, audio, loops, true);
    return 0;
}

// Many paced muxers in one process: do their clocks keep time?
//
//   mux_scale MUXERS [SECONDS] [RECORD]
//
// MUXERS muxers (default run 20 s) each get 25 fps video of 4 kB frames and
// AAC frames every 1024/48000 s from two feeder threads (one for video, one
// for audio, as a host with a capture thread per stream), their starts spread
// over one video frame. Output goes to a callback, which finds the clock
// packets (PCR on PID 0x100 in adaptation-only packets) in the delivered
// blocks; with RECORD (a path such as /dev/null) every muxer also records
// there, adding the file writes of a recording host. The callback reads the
// clocks either way. Reports the process CPU over the run, clock packets per
// muxer against the ideal, the largest gap between consecutive clock values
// with the cut ticks aside, and how far the clock lags the wall clock at the
// end.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "ts188.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kTick = 0.03;
constexpr int kCutEvery = 100;  // the default 3 s segment duration: tick 100, 200 ... emit no PCR
constexpr double kWindow = 1.0;  // the final stretch over which the lag is taken

double Now(Clock::time_point origin) {
    return std::chrono::duration<double>(Clock::now() - origin).count();
}

struct MuxerClock {
    Clock::time_point origin;
    double firstWall = -1;  // wall time of the block with the first clock value
    uint64_t pcrPackets = 0;
    int64_t lastTick = -1;  // clock value in ticks of 30 ms
    double lastWall = 0;
    int64_t maxMissing = 0;  // ticks missing between consecutive values, cuts aside
    // Lag of the clock behind the wall clock, per delivery; the delivery can
    // trail the tick by up to a frame, so the smallest lag of the final
    // stretch is the lag of the clock itself.
    std::vector<std::pair<double, double>> lags;  // (wall, lag)
};

int64_t CutsBetween(int64_t a, int64_t b) {  // multiples of kCutEvery in (a, b)
    return (b - 1) / kCutEvery - a / kCutEvery;
}

int OnBlock(unsigned char* data, unsigned long size, void* user) {
    auto* m = static_cast<MuxerClock*>(user);
    const double wall = Now(m->origin);
    for (unsigned long off = 0; off + 188 <= size; off += 188) {
        const unsigned char* p = data + off;
        const int pid = ((p[1] & 0x1F) << 8) | p[2];
        if (pid != 0x100 || (p[3] & 0x30) != 0x20 || p[4] < 7 || !(p[5] & 0x10)) continue;
        const uint64_t base = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) |
                              (uint64_t(p[8]) << 9) | (uint64_t(p[9]) << 1) | (p[10] >> 7);
        const double pcr = static_cast<double>(base) / 90000.0;
        const int64_t tick = std::llround(pcr / kTick);
        m->pcrPackets++;
        if (m->firstWall < 0) m->firstWall = wall;
        if (m->lastTick >= 0 && tick > m->lastTick) {
            const int64_t missing = tick - m->lastTick - 1 - CutsBetween(m->lastTick, tick);
            m->maxMissing = std::max(m->maxMissing, missing);
        }
        m->lastTick = std::max(m->lastTick, tick);
        m->lastWall = wall;
        // Tick n is due (n - 1) periods after the first frame and carries n
        // periods: on time, the lag below is 0.
        const double lag = (wall - m->firstWall) - (pcr - kTick);
        if (m->lags.size() < m->lags.capacity()) m->lags.emplace_back(wall, lag);
    }
    return 0;
}

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::vector<unsigned char> VideoFrame() {
    std::vector<unsigned char> f(4096, 0xAA);
    const unsigned char head[] = {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x65};
    std::copy(std::begin(head), std::end(head), f.begin());
    return f;
}

std::vector<unsigned char> AudioFrame() {  // one ADTS frame, AAC LC 48 kHz stereo
    const unsigned len = 320;
    std::vector<unsigned char> f(len, 0x21);
    f[0] = 0xFF;
    f[1] = 0xF1;
    f[2] = 0x4C;
    f[3] = static_cast<unsigned char>(0x80 | (len >> 11));
    f[4] = static_cast<unsigned char>(len >> 3);
    f[5] = static_cast<unsigned char>(((len & 7) << 5) | 0x1F);
    f[6] = 0xFC;
    return f;
}

// Writes frame k of every muxer at start + its offset + k * interval.
void Feed(std::vector<void*>& muxers, const std::vector<double>& offsets, Clock::time_point start,
          double interval, double seconds, bool video, std::atomic<double>* worstLate) {
    std::vector<unsigned char> frame = video ? VideoFrame() : AudioFrame();
    double late = 0;
    for (int64_t k = 0; k * interval < seconds; ++k) {
        for (size_t i = 0; i < muxers.size(); ++i) {
            const double due = offsets[i] + static_cast<double>(k) * interval;
            const auto at = start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(due));
            std::this_thread::sleep_until(at);
            late = std::max(late, Now(start) - due);
            const double t = static_cast<double>(k) * interval;
            if (video) {
                TsWriteVideo(muxers[i], t, frame.data(), frame.size(), k % 25 == 0, 0);
            } else {
                TsWriteAudio(muxers[i], t, frame.data(), frame.size(), 0);
            }
        }
    }
    double seen = worstLate->load();
    while (late > seen && !worstLate->compare_exchange_weak(seen, late)) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MUXERS [SECONDS] [RECORD]\n", argv[0]);
        return 2;
    }
    const int n = std::atoi(argv[1]);
    const double seconds = argc > 2 ? std::atof(argv[2]) : 20.0;
    const char* record = argc > 3 ? argv[3] : nullptr;
    if (n <= 0 || seconds <= 0) return 2;

    const auto origin = Clock::now();
    std::vector<MuxerClock> clocks(static_cast<size_t>(n));
    std::vector<void*> muxers(static_cast<size_t>(n), nullptr);
    std::vector<double> offsets(static_cast<size_t>(n));
    const size_t perMuxer = static_cast<size_t>((seconds + 2) / kTick) + 16;
    for (int i = 0; i < n; ++i) {
        clocks[i].origin = origin;
        clocks[i].lags.reserve(perMuxer);
        if (TsCreate(record, nullptr, nullptr, nullptr, nullptr, &muxers[i], nullptr, nullptr, 0) < 0 ||
            TsSetCallBack(muxers[i], &OnBlock, &clocks[i]) < 0) {
            std::fprintf(stderr, "muxer %d: creation failed\n", i);
            return 1;
        }
        offsets[i] = 0.04 * i / n;
    }

    const double cpu0 = CpuSeconds();
    const auto start = Clock::now() + std::chrono::milliseconds(50);
    std::atomic<double> worstLate{0};
    std::thread video(Feed, std::ref(muxers), std::cref(offsets), start, 0.04, seconds, true, &worstLate);
    std::thread audio(Feed, std::ref(muxers), std::cref(offsets), start, 1024.0 / 48000.0, seconds,
                      false, &worstLate);
    video.join();
    audio.join();
    const double cpu = CpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    for (void* m : muxers) TsDestroy(m);

    // Per muxer: clock packets, the clock's count of ticks, the largest gap,
    // and the lag over the final stretch.
    const double idealTicks = seconds / kTick;
    double packetsSum = 0, packetsMin = 1e18, ticksSum = 0, ticksMin = 1e18;
    double lagMax = 0, lagSum = 0, lastLagMax = 0;
    int64_t missingMax = 0;
    for (const MuxerClock& m : clocks) {
        packetsSum += static_cast<double>(m.pcrPackets);
        packetsMin = std::min(packetsMin, static_cast<double>(m.pcrPackets));
        // Ticks made by the end of the feeding: the last value's count.
        ticksSum += static_cast<double>(m.lastTick);
        ticksMin = std::min(ticksMin, static_cast<double>(m.lastTick));
        missingMax = std::max(missingMax, m.maxMissing);
        double lag = 1e18, lastLag = 0;
        for (const auto& [w, l] : m.lags) {
            if (w >= m.lastWall - kWindow) lag = std::min(lag, l);
            lastLag = l;
        }
        if (m.lags.empty()) lag = 0;
        lagMax = std::max(lagMax, lag);
        lagSum += lag;
        lastLagMax = std::max(lastLagMax, lastLag);
    }
    // The first frame's value 0 and one per tick, but none at a cut tick.
    const double ideal = 1 + idealTicks - std::floor(idealTicks / kCutEvery);
    std::printf("muxers %d%s%s, %.1f s (wall %.1f s): CPU %.0f%% of one core (%.2f s)\n", n,
                record ? " recording to " : "", record ? record : "", seconds, wall,
                100.0 * cpu / wall, cpu);
    std::printf("  clock packets per muxer: mean %.1f, min %.0f, ideal %.1f\n", packetsSum / n,
                packetsMin, ideal);
    std::printf("  ticks counted per muxer: mean %.1f, min %.0f, ideal %.1f\n", ticksSum / n, ticksMin,
                idealTicks);
    std::printf("  largest gap between clock values (cuts aside): %.0f ms\n",
                1000.0 * kTick * static_cast<double>(missingMax + 1));
    std::printf("  clock lag behind the wall clock at the end: max %.1f ms, mean %.1f ms"
                " (last delivery, with its delay: max %.1f ms)\n",
                1000.0 * lagMax, 1000.0 * lagSum / n, 1000.0 * lastLagMax);
    std::printf("  feeders at most %.1f ms late\n", 1000.0 * worstLate.load());
    return 0;
}

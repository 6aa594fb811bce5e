// The clock after a stall on the real timer: a host callback that blocks for
// 1.5 s holds the tick up (the tick's table packets wait for the callback
// lock); afterwards the clock reference must again be within reach of the
// frames' times instead of staying 1.5 s behind for good.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "mux/ts_packet.h"
#include "support/test_support.h"
#include "ts188.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Capture {
    std::mutex lock;
    std::vector<uint8_t> bytes;
    int calls = 0;
    int stallAtCall = -1;
};

int Collect(unsigned char* data, unsigned long size, void* user) {
    auto* capture = static_cast<Capture*>(user);
    bool stall = false;
    {
        std::lock_guard<std::mutex> hold(capture->lock);
        capture->bytes.insert(capture->bytes.end(), data, data + size);
        stall = capture->calls++ == capture->stallAtCall;
    }
    if (stall) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return 0;
}

double PcrSeconds(const uint8_t* p) {
    const uint64_t base = (uint64_t{p[6]} << 25) | (uint64_t{p[7]} << 17) | (uint64_t{p[8]} << 9) |
                          (uint64_t{p[9]} << 1) | (p[10] >> 7);
    return static_cast<double>(base) / 90000.0;
}

double PtsSeconds(const uint8_t* pes) {
    const uint64_t pts = (uint64_t{pes[9] & 0x0Eu} << 29) | (uint64_t{pes[10]} << 22) |
                         (uint64_t{pes[11] & 0xFEu} << 14) | (uint64_t{pes[12]} << 7) |
                         (pes[13] >> 1);
    return static_cast<double>(pts) / 90000.0;
}

TEST(ClockAfterStall, PtsStaysNearTheClockReferenceAfterABlockingCallback) {
    Capture capture;
    capture.stallAtCall = 20;
    void* mux = nullptr;
    ASSERT_EQ(TsCreate(nullptr, nullptr, nullptr, nullptr, nullptr, &mux, nullptr, nullptr, 0), 0);
    ASSERT_EQ(TsSetCallBack(mux, &Collect, &capture), 0);
    // Small non-key frames, their times on the wall clock, as a live encoder
    // would give them.
    std::vector<uint8_t> frame = {0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x03, 0x04};
    const auto start = Clock::now();
    for (int i = 0; i < 80; ++i) {
        const double now = std::chrono::duration<double>(Clock::now() - start).count();
        ASSERT_EQ(TsWriteVideo(mux, now, frame.data(), frame.size(), i == 0, 0.0), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    ASSERT_EQ(TsDestroy(mux), 0);

    // Every video PES against the latest clock reference before it.
    double latestPcr = -1.0;
    double worstAfterStall = 0.0;
    int pesAfterStall = 0;
    bool stalled = false;
    double previousPts = -1.0;
    for (size_t at = 0; at + ts188::kPacketSize <= capture.bytes.size(); at += ts188::kPacketSize) {
        const uint8_t* p = &capture.bytes[at];
        const uint16_t pid = ts188test::Pid(p);
        const bool adaptation = (p[3] & 0x20) != 0;
        if (pid == ts188::kPcrPid && adaptation && p[4] >= 7 && (p[5] & 0x10)) latestPcr = PcrSeconds(p);
        if (pid != ts188::kVideoPid || !ts188test::UnitStart(p) || latestPcr < 0) continue;
        const uint8_t* pes = p + 4 + (adaptation ? 1 + p[4] : 0);
        const double pts = PtsSeconds(pes);
        // The frame after the blocked delivery comes 1.5 s later.
        if (previousPts >= 0 && pts - previousPts > 1.0) stalled = true;
        previousPts = pts;
        if (!stalled) continue;
        // The first frames after the stall may come before the tick that
        // catches up; judge the frames from 0.2 s on.
        if (++pesAfterStall <= 5) continue;
        worstAfterStall = std::max(worstAfterStall, pts - latestPcr);
    }
    ASSERT_TRUE(stalled) << "the callback did not hold the muxer up";
    ASSERT_GT(pesAfterStall, 20);
    EXPECT_LE(worstAfterStall, 0.2) << "the clock reference stayed behind after the stall";
}

}  // namespace

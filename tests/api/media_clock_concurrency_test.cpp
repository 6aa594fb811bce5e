// The clock on media time with video and audio written from two threads, as
// fast as they go: the ticks of both threads never overlap nor repeat, so
// the clock packets run 30 ms apart up to the latest frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "ts188.h"

using namespace ts188test;

namespace {

double PcrSeconds(const uint8_t* p) {
    const uint64_t base = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) |
                          (uint64_t(p[8]) << 9) | (uint64_t(p[9]) << 1) | (p[10] >> 7);
    return double(base) / 90000.0;
}

TEST(MediaClock, TwoWritingThreadsTickOnce) {
    void* h = nullptr;
    ASSERT_EQ(TsCreate(nullptr, nullptr, nullptr, nullptr, nullptr, &h, nullptr, nullptr, 0), 0);
    ASSERT_EQ(TsSetClockSource(h, TS188_CLOCK_MEDIA_TIME), 0);
    ASSERT_EQ(TsSetFileSegmentDuration(h, 0), 0);
    CallbackSink sink;
    ASSERT_EQ(TsSetCallBack(h, &CallbackSink::Receive, &sink), 0);
    // Both streams start at 0, so the first frame, whichever it is, fixes
    // the same start; they end near 10 s.
    unsigned char first[64] = {0, 0, 0, 1, 0x09, 0xF0};
    ASSERT_EQ(TsWriteVideo(h, 0.0, first, sizeof first, 1, 0), 0);
    std::thread video([&] {
        std::vector<unsigned char> frame(2000, 0x22);
        for (int i = 1; i < 250; ++i)
            EXPECT_EQ(TsWriteVideo(h, i * 0.04, frame.data(), frame.size(), i % 25 == 0, 0), 0);
    });
    std::thread audio([&] {
        std::vector<unsigned char> frame(300, 0x33);
        for (int i = 0; i < 430; ++i)
            EXPECT_EQ(TsWriteAudio(h, i * (1024.0 / 44100.0), frame.data(), frame.size(), 0), 0);
    });
    video.join();
    audio.join();
    ASSERT_EQ(TsDestroy(h), 0);

    const Bytes all = sink.Joined();
    std::vector<double> pcrs;
    for (size_t at = 0; at + 188 <= all.size(); at += 188)
        if (Pid(&all[at]) == 0x0100) pcrs.push_back(PcrSeconds(&all[at]));
    const double latest = std::max(249 * 0.04, 429 * (1024.0 / 44100.0));
    ASSERT_EQ(pcrs.size(), 1u + static_cast<size_t>(std::floor(latest / 0.03 + 1e-9)));
    for (size_t k = 0; k < pcrs.size(); ++k) EXPECT_NEAR(pcrs[k], k * 0.03, 1e-4) << k;
}

}  // namespace

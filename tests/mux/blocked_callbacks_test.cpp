// Hosts whose callbacks block (a socket that stalls) hold their own muxers
// up, not the clocks of the others: with four callbacks blocked for 3 s, a
// fifth muxer's clock packets keep coming at their cadence.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "mux/ts_packet.h"
#include "support/test_support.h"
#include "ts188.h"

namespace {

using namespace std::chrono;

unsigned char gKey[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x10};
unsigned char gDelta[] = {0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x03};

int BlockThreeSeconds(unsigned char*, unsigned long, void*) {
    std::this_thread::sleep_for(seconds(3));
    return 0;
}

// The wall time at which each clock packet reached the host.
struct ClockArrivals {
    std::mutex lock;
    std::vector<steady_clock::time_point> times;

    static int Receive(unsigned char* data, unsigned long size, void* user) {
        auto* self = static_cast<ClockArrivals*>(user);
        const auto now = steady_clock::now();
        std::lock_guard<std::mutex> hold(self->lock);
        for (unsigned long at = 0; at + ts188::kPacketSize <= size; at += ts188::kPacketSize) {
            const uint8_t* p = data + at;
            const bool adaptation = (p[3] & 0x20) != 0;
            if (ts188test::Pid(p) == ts188::kPcrPid && adaptation && p[4] >= 7 && (p[5] & 0x10))
                self->times.push_back(now);
        }
        return 0;
    }
};

TEST(BlockedCallbacks, FourBlockedCallbacksDoNotStopAFifthMuxersClock) {
    std::vector<void*> blocked(4);
    for (void*& h : blocked) {
        ASSERT_EQ(TsCreate(nullptr, nullptr, nullptr, nullptr, nullptr, &h, nullptr, nullptr, 0), 0);
        ASSERT_EQ(TsSetCallBack(h, &BlockThreeSeconds, nullptr), 0);
    }
    ClockArrivals arrivals;
    void* free = nullptr;
    ASSERT_EQ(TsCreate(nullptr, nullptr, nullptr, nullptr, nullptr, &free, nullptr, nullptr, 0), 0);
    ASSERT_EQ(TsSetCallBack(free, &ClockArrivals::Receive, &arrivals), 0);
    // No segment cuts: a cut's tick emits no clock packet.
    ASSERT_EQ(TsSetFileSegmentDuration(free, 0), 0);

    // The fifth gets a frame every 5 ms: its callback sees each clock packet
    // within 5 ms of the tick that made it.
    const auto start = steady_clock::now();
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        for (int i = 0; !stop; ++i) {
            const double t = duration<double>(steady_clock::now() - start).count();
            EXPECT_EQ(i == 0 ? TsWriteVideo(free, t, gKey, sizeof gKey, 1, 0.0)
                             : TsWriteVideo(free, t, gDelta, sizeof gDelta, 0, 0.0),
                      0);
            std::this_thread::sleep_for(milliseconds(5));
        }
    });
    std::this_thread::sleep_for(milliseconds(200));
    // Each blocked host's first frame starts its clock, then its callback
    // holds the muxer for 3 s: its ticks wait on a worker each.
    std::vector<std::thread> hosts;
    for (void* h : blocked)
        hosts.emplace_back([h] { EXPECT_EQ(TsWriteVideo(h, 0.0, gKey, sizeof gKey, 1, 0.0), 0); });
    std::this_thread::sleep_for(milliseconds(3300));
    stop = true;
    feeder.join();
    for (auto& t : hosts) t.join();
    for (void* h : blocked) EXPECT_EQ(TsDestroy(h), 0);
    EXPECT_EQ(TsDestroy(free), 0);

    std::lock_guard<std::mutex> hold(arrivals.lock);
    ASSERT_GE(arrivals.times.size(), 100u);  // 3.5 s of 30 ms ticks: about 116
    steady_clock::duration longest{};
    for (size_t i = 1; i < arrivals.times.size(); ++i)
        longest = std::max(longest, arrivals.times[i] - arrivals.times[i - 1]);
    EXPECT_LE(duration_cast<milliseconds>(longest).count(), 60)
        << "the fifth muxer's clock stopped while the others' callbacks blocked";
}

}  // namespace

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/clock_service.h"
#include "platform/periodic_timer.h"

using namespace std::chrono;
using ts188::ClockService;
using ts188::PeriodicTimer;

// Timers started and stopped at random moments on several threads at once:
// Stop() returns only after a running call has ended, no call starts after
// it, and calls of one timer never overlap. The service's threads come and
// go meanwhile whenever the last live timer is stopped.
TEST(ClockServiceConcurrency, StopWaitsForTheRunningCallAndNoCallFollows) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 60;
    std::atomic<int> lateCalls{0}, overlaps{0}, unfinished{0}, totalCalls{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t) {
        hosts.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                std::atomic<int> calls{0}, inside{0};
                PeriodicTimer timer;
                const int work = (t + round) % 3;  // 0, 1 or 2 ms per call
                ASSERT_TRUE(timer.Start(milliseconds(1 + round % 2), [&](uint32_t) {
                    if (inside.fetch_add(1) != 0) overlaps++;
                    calls++;
                    totalCalls++;
                    if (work) std::this_thread::sleep_for(milliseconds(work));
                    inside--;
                }));
                std::this_thread::sleep_for(microseconds(300 * ((t * 7 + round) % 11)));
                timer.Stop();
                if (inside.load() != 0) unfinished++;
                const int atStop = calls.load();
                std::this_thread::sleep_for(milliseconds(3));  // a call now would be counted
                if (calls.load() != atStop) lateCalls++;
            }
        });
    }
    for (auto& h : hosts) h.join();
    EXPECT_EQ(lateCalls.load(), 0);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(unfinished.load(), 0);
    EXPECT_GT(totalCalls.load(), kThreads * kRounds);  // the first calls alone
    EXPECT_EQ(ClockService::Shared().ThreadCount(), 0u);
}

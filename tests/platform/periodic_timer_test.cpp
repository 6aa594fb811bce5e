#include "platform/periodic_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono;
using ts188::PeriodicTimer;

TEST(PeriodicTimer, FirstCallAtOnceThenEveryPeriodWithoutOverlap) {
    PeriodicTimer timer;
    std::atomic<int> calls{0}, inside{0}, overlaps{0};
    const auto start = steady_clock::now();
    std::atomic<int64_t> firstMs{-1};
    ASSERT_TRUE(timer.Start(milliseconds(30), [&](uint32_t) {
        if (inside.fetch_add(1) != 0) overlaps++;
        if (calls.fetch_add(1) == 0)
            firstMs = duration_cast<milliseconds>(steady_clock::now() - start).count();
        std::this_thread::sleep_for(milliseconds(5));
        inside--;
    }));
    EXPECT_FALSE(timer.Start(milliseconds(30), [](uint32_t) {}));  // already running
    std::this_thread::sleep_for(milliseconds(600));
    timer.Stop();
    const int n = calls.load();
    EXPECT_LT(firstMs.load(), 20);
    EXPECT_GE(n, 15);  // about 20 in 600 ms; loose for a loaded machine
    EXPECT_LE(n, 23);
    EXPECT_EQ(overlaps.load(), 0);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(calls.load(), n);  // nothing after Stop()
}

TEST(PeriodicTimer, StopWaitsForARunningCallAndIsHarmlessWhenIdle) {
    PeriodicTimer idle;
    idle.Stop();
    idle.Stop();

    PeriodicTimer timer;
    std::atomic<bool> entered{false}, finished{false};
    ASSERT_TRUE(timer.Start(milliseconds(30), [&](uint32_t) {
        entered = true;
        std::this_thread::sleep_for(milliseconds(150));
        finished = true;
    }));
    while (!entered) std::this_thread::sleep_for(milliseconds(1));
    timer.Stop();
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(timer.Running());
}

TEST(PeriodicTimer, LateCallsAreMadeUpButLongStallsResynchronise) {
    PeriodicTimer timer;
    std::atomic<int> calls{0};
    // The second call stalls 120 ms: the schedule makes up the missed calls.
    ASSERT_TRUE(timer.Start(milliseconds(30), [&](uint32_t) {
        if (calls.fetch_add(1) == 1) std::this_thread::sleep_for(milliseconds(120));
    }));
    std::this_thread::sleep_for(milliseconds(450));
    timer.Stop();
    EXPECT_GE(calls.load(), 13);  // 450 / 30 + 1 = 16 on time; made up, not lost

    PeriodicTimer stalled;
    std::atomic<int> after{0};
    std::atomic<int> n{0};
    auto stallEnd = steady_clock::now();
    ASSERT_TRUE(stalled.Start(milliseconds(30), [&](uint32_t) {
        if (n.fetch_add(1) == 0) {
            std::this_thread::sleep_for(milliseconds(1500));
            stallEnd = steady_clock::now();
        } else {
            after++;
        }
    }));
    std::this_thread::sleep_for(milliseconds(1500 + 150));
    stalled.Stop();
    // Without resynchronising, 50 overdue calls would burst out at once.
    EXPECT_LE(after.load(), 10);
}

#include "platform/periodic_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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

// A call that stalls 1.5 s once, past kResyncLag: the next call stands for
// every deadline that passed, so the sum of the periods keeps pace with the
// wall clock, and the schedule goes on without a burst of made-up calls.
TEST(PeriodicTimer, LongStallIsOneCallCountingTheMissedPeriods) {
    PeriodicTimer timer;
    std::mutex lock;
    std::vector<std::pair<steady_clock::time_point, uint32_t>> calls;
    const auto start = steady_clock::now();
    ASSERT_TRUE(timer.Start(milliseconds(30), [&](uint32_t periods) {
        bool first;
        {
            std::lock_guard<std::mutex> hold(lock);
            first = calls.empty();
            calls.emplace_back(steady_clock::now(), periods);
        }
        if (first) std::this_thread::sleep_for(milliseconds(1500));
    }));
    std::this_thread::sleep_for(milliseconds(2100));
    timer.Stop();
    const auto elapsed = steady_clock::now() - start;

    std::lock_guard<std::mutex> hold(lock);
    ASSERT_GE(calls.size(), 3u);
    uint64_t sum = 0;
    for (const auto& c : calls) sum += c.second;
    // Deadlines 0, 30, 60 ... ms up to the stop: elapsed / period + 1 of them.
    const double expected = duration<double>(elapsed) / milliseconds(30) + 1;
    EXPECT_NEAR(static_cast<double>(sum), expected, 3.0);
    // The call after the stall counts the 50 or so deadlines it missed.
    EXPECT_GE(calls[1].second, 45u);
    EXPECT_LE(calls[1].second, 55u);
    // No burst: every later call stands for one period, and no more than a
    // few fall into any 10 ms after the stall.
    for (size_t i = 2; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].second, 1u) << "call " << i;
        size_t within = 0;
        for (size_t j = i; j < calls.size() && calls[j].first - calls[i].first < milliseconds(10); ++j)
            within++;
        EXPECT_LE(within, 3u) << "burst at call " << i;
    }
}

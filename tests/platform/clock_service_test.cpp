#include "platform/clock_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/periodic_timer.h"
#include "support/test_support.h"
#include "ts188.h"

using namespace std::chrono;
using ts188::ClockService;
using ts188::PeriodicTimer;

namespace {

// Threads of this process; -1 where the system doesn't list them.
int ProcessThreads() {
#if defined(__linux__)
    std::error_code error;
    int n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error))
        n++;
    return error ? -1 : n;
#else
    return -1;
#endif
}

struct Counted {
    std::atomic<int> calls{0};
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    void Call() {
        if (inside.fetch_add(1) != 0) overlaps++;
        calls++;
        inside--;
    }
};

}  // namespace

TEST(ClockService, TwoHundredTimersEachKeepTheirCadence) {
    constexpr int kTimers = 200;
    std::vector<Counted> counts(kTimers);
    std::vector<std::unique_ptr<PeriodicTimer>> timers;
    std::vector<std::chrono::steady_clock::time_point> started(kTimers), stopped(kTimers);
    for (int i = 0; i < kTimers; ++i) {
        timers.push_back(std::make_unique<PeriodicTimer>());
        started[i] = std::chrono::steady_clock::now();
        ASSERT_TRUE(timers.back()->Start(milliseconds(30), [&counts, i](uint32_t periods) {
            for (uint32_t p = 0; p < periods; ++p) counts[i].Call();
        }));
        // Start them spread over a period, as muxers started by their hosts.
        if (i % 20 == 19) std::this_thread::sleep_for(milliseconds(3));
    }
    EXPECT_EQ(ClockService::Shared().ThreadCount(), ClockService::kWorkers + 1);
    std::this_thread::sleep_for(milliseconds(900));
    for (int i = 0; i < kTimers; ++i) {
        timers[i]->Stop();
        stopped[i] = std::chrono::steady_clock::now();
    }
    // Each timer's own running time / 30 ms + 1 calls (about 31): the bounds
    // follow what each one ran, which a slow start (Wine) stretches.
    for (int i = 0; i < kTimers; ++i) {
        const auto ran = std::chrono::duration_cast<milliseconds>(stopped[i] - started[i]).count();
        const long expected = static_cast<long>(ran / 30) + 1;
        EXPECT_GE(counts[i].calls.load(), expected - 4) << "timer " << i << ", " << ran << " ms";
        EXPECT_LE(counts[i].calls.load(), expected + 1) << "timer " << i << ", " << ran << " ms";
        EXPECT_EQ(counts[i].overlaps.load(), 0) << "timer " << i;
    }
    // The last timer stopped takes the service's threads with it.
    EXPECT_EQ(ClockService::Shared().ThreadCount(), 0u);
}

TEST(ClockService, BlockedTimersDoNotStopTheOthers) {
    // A service of its own, so that the pool size is known: all but one of
    // its workers are held by timers whose callbacks block.
    constexpr size_t kPool = 3;
    ClockService service(kPool);
    std::atomic<bool> release{false};
    std::atomic<int> blockedCalls{0};
    const ClockService::Callback blocking = [&](uint32_t) {
        blockedCalls++;
        while (!release) std::this_thread::sleep_for(milliseconds(1));
    };
    std::atomic<int> freeCalls{0};
    const ClockService::Callback ticking = [&](uint32_t periods) { freeCalls += periods; };

    std::vector<ClockService::TimerId> blocked(kPool - 1);
    for (auto& id : blocked) ASSERT_TRUE(service.Add(milliseconds(30), &blocking, &id));
    while (blockedCalls < static_cast<int>(kPool - 1)) std::this_thread::sleep_for(milliseconds(1));
    ClockService::TimerId id = 0;
    ASSERT_TRUE(service.Add(milliseconds(30), &ticking, &id));
    std::this_thread::sleep_for(milliseconds(600));
    EXPECT_GE(freeCalls.load(), 17);  // 21 on time
    EXPECT_LE(freeCalls.load(), 23);
    service.Remove(id);

    // Released after 0.6 s, under the resync lag: each blocked timer makes up
    // the calls it missed, so its count catches up with the wall clock.
    const auto releasedAt = steady_clock::now();
    release = true;
    std::this_thread::sleep_for(milliseconds(200));
    for (auto b : blocked) service.Remove(b);
    const double elapsedPeriods =
        duration<double>(steady_clock::now() - releasedAt + milliseconds(600)) / milliseconds(30);
    EXPECT_GE(blockedCalls.load(), static_cast<int>((kPool - 1) * (elapsedPeriods - 4)));
    EXPECT_EQ(service.ThreadCount(), 0u);
}

TEST(ClockService, RefusesWhatCannotTick) {
    ClockService service(1);
    ClockService::TimerId id = 0;
    const ClockService::Callback empty;
    const ClockService::Callback some = [](uint32_t) {};
    EXPECT_FALSE(service.Add(milliseconds(30), &empty, &id));
    EXPECT_FALSE(service.Add(milliseconds(30), nullptr, &id));
    EXPECT_FALSE(service.Add(milliseconds(0), &some, &id));
    EXPECT_EQ(service.ThreadCount(), 0u);  // nothing started for them
    service.Remove(12345);                 // an id never handed out is ignored

    PeriodicTimer timer;
    EXPECT_FALSE(timer.Start(milliseconds(-5), [](uint32_t) {}));
    EXPECT_FALSE(timer.Start(milliseconds(30), nullptr));
    EXPECT_FALSE(timer.Running());
}

// Two hundred muxers of the public interface, each with its clock started by
// a first frame: the process gains the service's threads, not one a muxer,
// and loses them again once the muxers are destroyed.
TEST(ClockService, ThreadCountDoesNotGrowWithTheMuxers) {
    const int before = ProcessThreads();
    if (before < 0) GTEST_SKIP() << "no list of the process's threads on this system";
    ts188test::TempDir dir;
    constexpr int kMuxers = 200;
    std::vector<void*> muxers;
    unsigned char frame[300] = {0, 0, 0, 1, 0x09, 0x10};
    for (int i = 0; i < kMuxers; ++i) {
        void* h = nullptr;
        const std::string record = dir.File("rec" + std::to_string(i) + ".ts");
        ASSERT_EQ(TsCreate(record.c_str(), nullptr, nullptr, nullptr, nullptr, &h, nullptr, nullptr, 0), 0);
        ASSERT_EQ(TsWriteVideo(h, 0.0, frame, sizeof frame, 1, 0), 0);
        muxers.push_back(h);
    }
    std::this_thread::sleep_for(milliseconds(100));
    const int running = ProcessThreads();
    for (void* h : muxers) EXPECT_EQ(TsDestroy(h), 0);
    const int after = ProcessThreads();
    EXPECT_LE(running - before, static_cast<int>(ClockService::kWorkers + 1));
    EXPECT_GT(running, before);  // the clocks do run somewhere
    EXPECT_EQ(after, before);
    // Each recording got its clock packets: PAT, PMT, PCR at the first frame
    // and every 30 ms after; 100 ms of ticks add several packets.
    const auto bytes = ts188test::ReadFile(dir.File("rec0.ts"));
    EXPECT_GE(bytes.size(), 188u * (3 + 3 + 2));
}

namespace {

// Wall times of a timer's calls, one per period the call stands for.
struct CallTimes {
    std::mutex lock;
    std::vector<steady_clock::time_point> times;
    void Call(uint32_t periods) {
        std::lock_guard<std::mutex> hold(lock);
        for (uint32_t p = 0; p < periods; ++p) times.push_back(steady_clock::now());
    }
    milliseconds LongestGap() {
        std::lock_guard<std::mutex> hold(lock);
        steady_clock::duration longest{};
        for (size_t i = 1; i < times.size(); ++i) longest = std::max(longest, times[i] - times[i - 1]);
        return duration_cast<milliseconds>(longest);
    }
};

std::atomic<int> gGateAsked{0};
bool NoThreadToBeHad() {
    gGateAsked++;
    return false;
}

}  // namespace

// As many blocked callbacks as the pool has workers, and more: each blocked
// worker is replaced, so a free timer keeps its cadence; the extra workers
// end once the blocked calls have returned, and the bound holds.
TEST(ClockService, BlockedWorkersAreReplacedUpToTheBound) {
    constexpr size_t kPool = 4;
    constexpr size_t kBound = 10;
    ClockService service(kPool, kBound);
    std::atomic<bool> release{false};
    std::atomic<int> blockedCalls{0};
    const ClockService::Callback blocking = [&](uint32_t) {
        blockedCalls++;
        while (!release) std::this_thread::sleep_for(milliseconds(1));
    };
    CallTimes free;
    const ClockService::Callback ticking = [&](uint32_t periods) { free.Call(periods); };
    ClockService::TimerId freeId = 0;
    ASSERT_TRUE(service.Add(milliseconds(30), &ticking, &freeId));

    std::vector<ClockService::TimerId> blocked(kPool);
    for (auto& id : blocked) ASSERT_TRUE(service.Add(milliseconds(30), &blocking, &id));
    std::this_thread::sleep_for(milliseconds(700));
    EXPECT_EQ(blockedCalls.load(), static_cast<int>(kPool));
    EXPECT_EQ(service.ThreadCount(), 1 + 2 * kPool);
    EXPECT_LE(free.LongestGap(), milliseconds(60));
    EXPECT_GE(free.times.size(), 20u);  // 24 on time

    // Past the bound: the free timer waits as with a fixed pool.
    std::vector<ClockService::TimerId> more(kBound);
    for (auto& id : more) ASSERT_TRUE(service.Add(milliseconds(30), &blocking, &id));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(service.ThreadCount(), 1 + kBound);

    release = true;
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(service.ThreadCount(), 1 + kPool) << "the extra workers did not end";
    for (auto id : more) service.Remove(id);
    for (auto id : blocked) service.Remove(id);
    service.Remove(freeId);
    EXPECT_EQ(service.ThreadCount(), 0u);
}

// No thread to be had for a replacement: the workers there are go on, the
// free timer waits for one of them as with a fixed pool, and the service
// asks again now and then, not in a loop.
TEST(ClockService, NoThreadForAReplacementLeavesThePoolAsItIs) {
    ClockService service(2, ClockService::kMaxWorkers, &NoThreadToBeHad);
    gGateAsked = 0;
    std::atomic<bool> release{false};
    const ClockService::Callback blocking = [&](uint32_t) {
        while (!release) std::this_thread::sleep_for(milliseconds(1));
    };
    std::atomic<int> freeCalls{0};
    const ClockService::Callback ticking = [&](uint32_t periods) { freeCalls += periods; };
    std::vector<ClockService::TimerId> blocked(2);
    for (auto& id : blocked) ASSERT_TRUE(service.Add(milliseconds(30), &blocking, &id));
    std::this_thread::sleep_for(milliseconds(50));
    ClockService::TimerId freeId = 0;
    ASSERT_TRUE(service.Add(milliseconds(30), &ticking, &freeId));
    std::this_thread::sleep_for(milliseconds(400));
    EXPECT_EQ(freeCalls.load(), 0);
    EXPECT_EQ(service.ThreadCount(), 3u);
    EXPECT_GT(gGateAsked.load(), 0);
    EXPECT_LT(gGateAsked.load(), 400 / 20 * 2 + 5);  // about once per kStuckAfter
    release = true;
    std::this_thread::sleep_for(milliseconds(300));
    // Released under the resync lag: the missed calls are made up.
    EXPECT_GE(freeCalls.load(), 20);
    for (auto id : blocked) service.Remove(id);
    service.Remove(freeId);
    EXPECT_EQ(service.ThreadCount(), 0u);
}

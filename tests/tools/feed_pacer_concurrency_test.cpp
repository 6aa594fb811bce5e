#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tools/input/feed_pacer.h"

namespace ts188cli {
namespace {

// Two fast streams with different frame durations: each frame goes in only
// when the other stream has written every frame more than a window older.
TEST(FeedPacer, FastStreamsStayWithinTheWindow) {
    constexpr double kWindow = 0.2;
    FeedPacer pacer(FeedPacer::Mode::kFast, 2, kWindow);
    std::mutex logLock;
    std::vector<std::pair<int, double>> log;
    auto feed = [&](int s, double step, int frames) {
        for (int i = 0; i < frames; ++i) {
            const double t = i * step;
            ASSERT_TRUE(pacer.WaitTurn(s, t));
            std::lock_guard<std::mutex> hold(logLock);
            log.emplace_back(s, t);
        }
        pacer.Finish(s);
    };
    std::thread video(feed, 0, 0.04, 500);
    std::thread audio(feed, 1, 1024 / 48000.0, 1000);  // 21.3 s: runs on alone at the end
    video.join();
    audio.join();
    ASSERT_EQ(log.size(), 1500u);
    const int total[2] = {500, 1000};
    double written[2] = {-1.0, -1.0};  // latest time logged per stream
    int count[2] = {0, 0};
    for (const auto& [s, t] : log) {
        const int other = 1 - s;
        if (count[other] < total[other] && count[other] > 0) {
            // The other stream's next frame is at least t - window, so all
            // its frames before that are in the log already.
            const double step = other == 0 ? 0.04 : 1024 / 48000.0;
            EXPECT_GE(written[other] + step, t - kWindow - 1e-9) << "stream " << s << " at " << t;
        }
        written[s] = t;
        ++count[s];
    }
}

TEST(FeedPacer, StopReleasesAWaiter) {
    FeedPacer pacer(FeedPacer::Mode::kFast, 2, 0.1);
    bool result = true;
    // Stream 1 never moves, so stream 0 waits at 5 s until the stop.
    std::thread waiter([&] { result = pacer.WaitTurn(0, 5.0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pacer.Stop();
    waiter.join();
    EXPECT_FALSE(result);
    EXPECT_FALSE(pacer.WaitTurn(1, 0.0));
}

TEST(FeedPacer, WallClockWaitsForTheFrameTime) {
    FeedPacer pacer(FeedPacer::Mode::kWallClock, 2);
    pacer.Start();
    ASSERT_TRUE(pacer.WaitTurn(1, 0.05));
    EXPECT_GE(pacer.Elapsed(), 0.05);
    // Wall-clock streams don't wait for each other: stream 0 is far behind.
    ASSERT_TRUE(pacer.WaitTurn(1, 0.06));
}

}  // namespace
}  // namespace ts188cli

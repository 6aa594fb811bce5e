// A destroy racing calls on the same handle: calls in flight end before the
// object goes, no call starts on it afterwards, and exactly one of several
// destroys frees it. Run under ThreadSanitizer too (and AddressSanitizer,
// where a call on freed memory would show).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/handle_table.h"
#include "support/test_support.h"
#include "ts188.h"

namespace {

using namespace std::chrono;
using ts188test::TempDir;

constexpr int kThreads = 8;

unsigned char gKey[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x10};
unsigned char gAudio[] = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x1F, 0xFC, 0x21, 0x21};

std::string SmallRecording(const TempDir& dir) {
    const std::string path = dir.File("source.ts");
    void* mux = nullptr;
    EXPECT_EQ(TsCreate(path.c_str(), nullptr, nullptr, nullptr, nullptr, &mux, nullptr, nullptr, 0), 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(TsWriteVideo(mux, i * 0.04, gKey, sizeof gKey, 1, 0.0), 0);
    EXPECT_EQ(TsDestroy(mux), 0);
    return path;
}

// Eight threads call a reader without pause while it is destroyed: every call
// succeeds until the destroy, fails afterwards, and never touches freed
// memory. Several rounds, the destroy coming at a different moment in each.
TEST(HandleRace, DestroyRacingCallsFromEightThreads) {
    TempDir dir;
    const std::string source = SmallRecording(dir);
    for (int round = 0; round < 12; ++round) {
        void* reader = nullptr;
        ASSERT_EQ(TsReadCreate(source.c_str(), &reader), 0);
        std::atomic<int> started{0};
        std::atomic<int> wrong{0};      // a result other than 0 before or E_FAIL after
        std::atomic<int> revived{0};    // a success after a refusal
        std::atomic<long> calls{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                started++;
                bool refused = false;
                for (int i = 0; i < 200000 && !(refused && i > 1000); ++i) {
                    long r;
                    if ((t + i) % 2) {
                        double d = 0;
                        unsigned long v = 0, a = 0;
                        r = TsReadGetProperty(reader, &d, &v, &a);
                    } else {
                        unsigned long size = 0;
                        r = TsReadGetVideoSample(reader, i % 5, nullptr, &size, nullptr, nullptr);
                    }
                    calls++;
                    if (r != 0 && r != E_FAIL) wrong++;
                    if (r == E_FAIL) refused = true;
                    if (r == 0 && refused) revived++;
                }
            });
        }
        while (started < kThreads) std::this_thread::yield();
        std::this_thread::sleep_for(microseconds(200 * round));
        EXPECT_EQ(TsReadDestroy(reader), 0);
        EXPECT_EQ(TsReadDestroy(reader), E_FAIL);
        for (auto& t : threads) t.join();
        EXPECT_EQ(wrong.load(), 0) << "round " << round;
        EXPECT_EQ(revived.load(), 0) << "round " << round;
        EXPECT_GT(calls.load(), kThreads * 1000);
    }
}

// Eight destroys of one muxer at once, while two threads write to it: one
// destroy frees it, the seven others are refused.
TEST(HandleRace, OfEightDestroysExactlyOneFrees) {
    for (int round = 0; round < 20; ++round) {
        void* mux = nullptr;
        ASSERT_EQ(TsCreate(nullptr, nullptr, nullptr, nullptr, nullptr, &mux, nullptr, nullptr, 0), 0);
        ASSERT_EQ(TsWriteVideo(mux, 0.0, gKey, sizeof gKey, 1, 0.0), 0);
        std::atomic<bool> go{false};
        std::atomic<int> freed{0}, refused{0}, other{0};
        std::vector<std::thread> threads;
        // One video writer and one audio writer, as a host may run them.
        for (int stream = 0; stream < 2; ++stream) {
            threads.emplace_back([&, stream] {
                while (!go) std::this_thread::yield();
                for (int i = 1; i < 400; ++i) {
                    const long r = stream ? TsWriteAudio(mux, i * 0.02, gAudio, sizeof gAudio, 0.0)
                                          : TsWriteVideo(mux, i * 0.04, gKey, sizeof gKey, 1, 0.0);
                    if (r != 0 && r != E_FAIL) other++;
                }
            });
        }
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                while (!go) std::this_thread::yield();
                const long r = TsDestroy(mux);
                if (r == 0) freed++;
                else if (r == E_FAIL) refused++;
                else other++;
            });
        }
        go = true;
        for (auto& t : threads) t.join();
        EXPECT_EQ(freed.load(), 1) << "round " << round;
        EXPECT_EQ(refused.load(), kThreads - 1) << "round " << round;
        EXPECT_EQ(other.load(), 0) << "round " << round;
    }
}

// A destroy waits for a call that is in flight on another thread (here held
// inside its callback), and a call made meanwhile is refused at once.
TEST(HandleRace, DestroyWaitsForTheCallInFlight) {
    struct Held {
        std::atomic<bool> inside{false};
        std::atomic<bool> done{false};
        std::atomic<bool> release{false};
    } held;
    auto callback = [](unsigned char*, unsigned long, void* user) -> int {
        auto* h = static_cast<Held*>(user);
        if (!h->inside.exchange(true)) {
            while (!h->release) std::this_thread::sleep_for(milliseconds(1));
            h->done = true;
        }
        return 0;
    };
    void* mux = nullptr;
    ASSERT_EQ(TsCreate(nullptr, nullptr, nullptr, nullptr, nullptr, &mux, nullptr, nullptr, 0), 0);
    ASSERT_EQ(TsSetCallBack(mux, callback, &held), 0);
    std::thread writer([&] { EXPECT_EQ(TsWriteVideo(mux, 0.0, gKey, sizeof gKey, 1, 0.0), 0); });
    while (!held.inside) std::this_thread::sleep_for(milliseconds(1));

    const size_t live = ts188::HandleTable::Shared().LiveCount();
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        EXPECT_EQ(TsDestroy(mux), 0);
        EXPECT_TRUE(held.done.load()) << "the muxer went while its call was in flight";
        destroyed = true;
    });
    // Once the destroy has taken the muxer out of the table, a call on it is
    // refused at once: an audio write (allowed beside the video write in
    // flight) would otherwise wait for the callback to end.
    const auto deadline = steady_clock::now() + seconds(5);
    while (ts188::HandleTable::Shared().LiveCount() == live && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(1));
    ASSERT_EQ(ts188::HandleTable::Shared().LiveCount(), live - 1);
    std::atomic<long> audio{1};
    std::thread late([&] { audio = TsWriteAudio(mux, 0.02, gAudio, sizeof gAudio, 0.0); });
    const auto lateDeadline = steady_clock::now() + seconds(1);
    while (audio == 1 && steady_clock::now() < lateDeadline) std::this_thread::sleep_for(milliseconds(1));
    EXPECT_EQ(audio.load(), E_FAIL) << "a call started on a muxer being destroyed";
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(destroyed.load()) << "the destroy did not wait for the call in flight";
    held.release = true;
    writer.join();
    late.join();
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
}

}  // namespace

// Video and audio written from two threads while the clock tick runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "ts188.h"

using namespace ts188test;

namespace {

// Every packet whole and every PES/table PID's continuity unbroken.
void ExpectWholeConsistentStream(const Bytes& s, int videoFrames, int audioFrames) {
    ASSERT_EQ(s.size() % 188, 0u);
    std::map<uint16_t, int> lastCc;
    int videoStarts = 0, audioStarts = 0;
    for (size_t i = 0; i < s.size(); i += 188) {
        const uint8_t* p = s.data() + i;
        ASSERT_EQ(p[0], 0x47) << "packet " << i / 188;
        const uint16_t pid = Pid(p);
        if (pid == 0x1011 && UnitStart(p)) ++videoStarts;
        if (pid == 0x010F && UnitStart(p)) ++audioStarts;
        if (pid == 0x0100 || pid == 0x0195) continue;  // always counter 0
        auto it = lastCc.find(pid);
        if (it != lastCc.end()) {
            ASSERT_EQ(Continuity(p), (it->second + 1) & 15) << "pid " << pid << " packet " << i / 188;
        }
        lastCc[pid] = Continuity(p);
    }
    EXPECT_EQ(videoStarts, videoFrames);
    EXPECT_EQ(audioStarts, audioFrames);
}

// A muxer recording to `path` with the summary stream and a callback into `sink`.
void* CreateRecording(const std::string& path, CallbackSink& sink) {
    void* h = nullptr;
    EXPECT_EQ(TsCreate(path.c_str(), nullptr, nullptr, nullptr, nullptr, &h, nullptr, nullptr, 0), 0);
    if (!h) return nullptr;
    EXPECT_EQ(TsSetCallBack(h, &CallbackSink::Receive, &sink), 0);
    EXPECT_EQ(TsSetUserPrivate(h), 0);
    return h;
}

}  // namespace

TEST(WriterConcurrency, TwoWritersAndTheTickKeepPacketsWhole) {
    TempDir dir;
    const std::string path = dir.File("rec.ts");
    CallbackSink sink;
    void* h = CreateRecording(path, sink);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(TsSetFileSegmentDuration(h, 300), 0);  // cut ticks too
    const int kVideo = 60, kAudio = 90;
    std::thread video([&] {
        std::vector<unsigned char> f(3000, 0x5A);
        f[0] = 0, f[1] = 0, f[2] = 0, f[3] = 1, f[4] = 0x09, f[5] = 0x10;
        for (int i = 0; i < kVideo; ++i) {
            EXPECT_EQ(TsWriteVideo(h, i * 0.04, f.data(), f.size(), i % 25 == 0, 0), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(8));
        }
    });
    std::thread audio([&] {
        std::vector<unsigned char> f(400, 0xA5);
        for (int i = 0; i < kAudio; ++i) {
            EXPECT_EQ(TsWriteAudio(h, i * 0.021, f.data(), f.size(), 0), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    video.join();
    audio.join();
    ASSERT_EQ(TsDestroy(h), 0);

    const Bytes file = ReadFile(path);
    ExpectWholeConsistentStream(file, kVideo, kAudio);
    EXPECT_EQ(Pid(file.data() + file.size() - 188), 0x0195);  // summary is last
    int pcrs = 0;
    for (size_t i = 0; i < file.size(); i += 188) pcrs += Pid(file.data() + i) == 0x0100;
    EXPECT_GT(pcrs, 5);  // the tick ran alongside
    ExpectWholeConsistentStream(sink.Joined(), kVideo, kAudio);
}

TEST(WriterConcurrency, DestroyStopsTheTickBeforeAnythingIsReleased) {
    // Destroy at varying moments relative to the 30 ms tick: the summary must
    // stay the last packet and nothing may touch the freed muxer.
    for (int round = 0; round < 12; ++round) {
        TempDir dir;
        const std::string path = dir.File("rec.ts");
        CallbackSink sink;
        void* h = CreateRecording(path, sink);
        ASSERT_NE(h, nullptr);
        unsigned char f[200] = {0, 0, 0, 1, 0x09, 0x10};
        ASSERT_EQ(TsWriteVideo(h, 0, f, sizeof f, 1, 0), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(7 * round));
        ASSERT_EQ(TsDestroy(h), 0);
        const size_t delivered = sink.Joined().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        EXPECT_EQ(sink.Joined().size(), delivered);
        const Bytes file = ReadFile(path);
        ASSERT_GE(file.size(), 188u * 5);
        EXPECT_EQ(Pid(file.data() + file.size() - 188), 0x0195);
    }
}

// A callback installed while both streams are being written (the clock
// ticking too) comes after the first frame: it is refused and gets nothing,
// and the writes go on. One installed in a race with the first frames
// either wins, and then gets the first tables and every frame in whole
// blocks, or loses and gets nothing; a second install always fails.
TEST(WriterConcurrency, CallbackInstallAgainstARunningMuxer) {
    auto table = [](uint16_t pid) { return pid == 0x0000 || pid == 0x0110 || pid == 0x0100; };
    int won = 0;
    for (int run = 0; run < 24; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const bool racing = run > 0;  // run 0 installs on a running muxer
        void* h = nullptr;
        ASSERT_EQ(TsCreate(nullptr, nullptr, nullptr, nullptr, nullptr, &h, nullptr, nullptr, 0), 0);
        CallbackSink sink;
        std::atomic<bool> go{false}, running{false};
        const int frames = racing ? 30 : 300;
        std::thread video([&] {
            std::vector<unsigned char> f(3000, 0x22);
            f[0] = 0, f[1] = 0, f[2] = 0, f[3] = 1, f[4] = 0x09, f[5] = 0x10;
            while (!go) std::this_thread::yield();
            for (int i = 0; i < frames; ++i) {
                EXPECT_EQ(TsWriteVideo(h, i * 0.04, f.data(), f.size(), 1, 0), 0);
                if (i == 50) running = true;
                if (!racing) std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
        std::thread audio([&] {
            std::vector<unsigned char> f(300, 0x11);
            while (!go) std::this_thread::yield();
            for (int i = 0; i < frames; ++i) {
                EXPECT_EQ(TsWriteAudio(h, i * 0.02, f.data(), f.size(), 0), 0);
                if (!racing) std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
        go = true;
        while (!racing && !running) std::this_thread::yield();
        const long installed = TsSetCallBack(h, &CallbackSink::Receive, &sink);
        video.join();
        audio.join();
        EXPECT_EQ(TsSetCallBack(h, &CallbackSink::Receive, &sink), E_FAIL);
        ASSERT_EQ(TsDestroy(h), 0);
        std::lock_guard<std::mutex> hold(sink.lock);
        if (!racing) {
            EXPECT_EQ(installed, E_FAIL);
        }
        if (installed != 0) {
            EXPECT_EQ(installed, E_FAIL);
            EXPECT_TRUE(sink.blocks.empty());
            continue;
        }
        ++won;
        ASSERT_FALSE(sink.blocks.empty());
        const Bytes& first = sink.blocks.front();
        ASSERT_GE(first.size(), 4 * 188u);
        EXPECT_EQ(Pid(first.data()), 0x0000);
        EXPECT_EQ(Pid(first.data() + 188), 0x0110);
        EXPECT_EQ(Pid(first.data() + 376), 0x0100);
        int starts = 0;
        for (const Bytes& b : sink.blocks) {
            ASSERT_FALSE(b.empty());
            ASSERT_EQ(b.size() % 188, 0u);
            size_t i = 0;
            while (i + 188 < b.size() && table(Pid(b.data() + i))) i += 188;  // pending packets
            const uint16_t pid = Pid(b.data() + i);
            EXPECT_TRUE(pid == 0x1011 || pid == 0x010F) << pid;
            EXPECT_TRUE(UnitStart(b.data() + i));
            for (; i < b.size(); i += 188) starts += UnitStart(b.data() + i) && !table(Pid(b.data() + i));
        }
        EXPECT_EQ(starts, 2 * frames);  // every frame of both streams
    }
    std::cout << "[ install race ] the callback won " << won << " of 23 races\n";
}

// A callback that calls its own muxer: every such call fails at once instead
// of waiting for the lock its own thread holds, and changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "mux/writer_fixture.h"
#include "ts188.h"

using namespace ts188test;

namespace {

unsigned char gVideo[] = {0, 0, 0, 1, 0x09, 0x10, 0x22, 0x22, 0x22, 0x22};
unsigned char gAudio[] = {0xFF, 0xF1, 0x11, 0x11};

struct Reentry {
    void* handle = nullptr;
    std::function<long(void*)> call;  // made once, from inside the first callback
    long result = 1;                  // 1: not made
    long fromOtherThread = 1;         // the same call made by another thread meanwhile
    bool otherThreadToo = false;
    int blocks = 0;

    static int Receive(unsigned char*, unsigned long, void* user) {
        auto* r = static_cast<Reentry*>(user);
        ++r->blocks;
        if (r->result == 1) {
            r->result = r->call(r->handle);
            if (r->otherThreadToo) {
                std::thread other([r] { r->fromOtherThread = r->call(r->handle); });
                other.join();
            }
        }
        return 0;
    }
};

// Runs `body` with a deadline, so that a deadlock fails the test instead of
// hanging the suite.
void WithDeadline(const std::function<void()>& body) {
    auto done = std::async(std::launch::async, body);
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "deadlock: a call from inside the callback did not return";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    done.get();
}

}  // namespace

TEST(CallbackReentry, EveryCallFromInsideTheCallbackFailsAtOnce) {
    struct Case {
        const char* name;
        std::function<long(void*)> call;
        bool video;  // the frame that triggers the callback
    };
    const Case cases[] = {
        {"TsWriteVideo", [](void* h) { return TsWriteVideo(h, 0.04, gVideo, sizeof gVideo, 1, 0); }, true},
        {"TsWriteVideo from audio", [](void* h) { return TsWriteVideo(h, 0.04, gVideo, sizeof gVideo, 1, 0); }, false},
        {"TsWriteAudio", [](void* h) { return TsWriteAudio(h, 0.02, gAudio, sizeof gAudio, 0); }, false},
        {"TsWriteAudio from video", [](void* h) { return TsWriteAudio(h, 0.02, gAudio, sizeof gAudio, 0); }, true},
        {"TsSetType", [](void* h) { return TsSetType(h, CODECTYPE_HEVC); }, true},
        {"TsSetAudioType", [](void* h) { return TsSetAudioType(h, AUDIOCODECTYPE_MPEG); }, false},
        {"TsSetUserPrivate", [](void* h) { return TsSetUserPrivate(h); }, true},
        {"TsSetFileSegmentDuration", [](void* h) { return TsSetFileSegmentDuration(h, 0); }, true},
        {"TsSetCallBack", [](void* h) { return TsSetCallBack(h, &CallbackSink::Receive, nullptr); }, true},
        {"TsDestroy", [](void* h) { return TsDestroy(h); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string record = dir.File("rec.ts");
        Reentry r;
        r.call = c.call;
        ASSERT_EQ(TsCreate(record.c_str(), nullptr, nullptr, nullptr, nullptr, &r.handle, nullptr,
                           nullptr, 0),
                  0);
        ASSERT_EQ(TsSetCallBack(r.handle, &Reentry::Receive, &r), 0);
        WithDeadline([&] {
            const long outer = c.video ? TsWriteVideo(r.handle, 0, gVideo, sizeof gVideo, 1, 0)
                                       : TsWriteAudio(r.handle, 0, gAudio, sizeof gAudio, 0);
            EXPECT_EQ(outer, 0);
        });
        EXPECT_EQ(r.result, E_FAIL);
        EXPECT_EQ(r.blocks, 1);  // the refused write delivered nothing
        // The muxer is whole and unchanged: it goes on, and is destroyed once.
        EXPECT_EQ(TsWriteAudio(r.handle, 0.5, gAudio, sizeof gAudio, 0), 0);
        EXPECT_EQ(r.blocks, 2);
        ASSERT_EQ(TsDestroy(r.handle), 0);
        const Bytes file = ReadFile(record);
        // Tables, the outer frame and the later audio frame; no summary
        // packet, no frame of the refused call (the tick adds clock packets).
        std::vector<uint16_t> pids = Pids(file);
        ASSERT_GE(pids.size(), 5u);
        pids.erase(std::remove(pids.begin() + 3, pids.end(), uint16_t{0x0100}), pids.end());
        EXPECT_EQ(pids, (std::vector<uint16_t>{0x0000, 0x0110, 0x0100,
                                               uint16_t(c.video ? 0x1011 : 0x010F), 0x010F}));
        EXPECT_EQ(file[188 + 17], 0x1B);  // PMT: H.264 as before
        EXPECT_EQ(file[188 + 22], 0x0F);  // AAC as before
    }
}

// Only the delivering thread is turned away: another thread's call made
// while the callback runs goes through as usual.
TEST(CallbackReentry, OtherThreadsAreNotRefused) {
    Reentry r;
    r.call = [](void* h) { return TsSetType(h, CODECTYPE_HEVC); };
    r.otherThreadToo = true;
    ASSERT_EQ(TsCreate(nullptr, nullptr, nullptr, nullptr, nullptr, &r.handle, nullptr, nullptr, 0), 0);
    ASSERT_EQ(TsSetCallBack(r.handle, &Reentry::Receive, &r), 0);
    WithDeadline([&] { EXPECT_EQ(TsWriteAudio(r.handle, 0, gAudio, sizeof gAudio, 0), 0); });
    EXPECT_EQ(r.result, E_FAIL);
    EXPECT_EQ(r.fromOtherThread, 0);
    EXPECT_EQ(TsDestroy(r.handle), 0);
}

TEST(CallbackReentry, CallbackAfterTheFirstFrameIsRefused) {
    for (bool video : {true, false}) {
        void* h = nullptr;
        ASSERT_EQ(TsCreate(nullptr, nullptr, nullptr, nullptr, nullptr, &h, nullptr, nullptr, 0), 0);
        EXPECT_EQ(video ? TsWriteVideo(h, 0, gVideo, sizeof gVideo, 1, 0)
                        : TsWriteAudio(h, 0, gAudio, sizeof gAudio, 0),
                  0);
        CallbackSink sink;
        EXPECT_EQ(TsSetCallBack(h, &CallbackSink::Receive, &sink), E_FAIL);
        EXPECT_EQ(TsWriteAudio(h, 0.1, gAudio, sizeof gAudio, 0), 0);
        EXPECT_EQ(TsDestroy(h), 0);
        EXPECT_TRUE(sink.blocks.empty());
    }
}

// The background scan against fetches and destruction on other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "read/ts_reader.h"
#include "support/test_support.h"
#include "support/ts_builder.h"
#include "ts188.h"

using namespace tsbuild;
using ts188test::TempDir;

namespace {

constexpr int kPairs = 400;

Bytes VideoFrame(int i) {
    return Concat({ts188test::Hex(i % 25 == 0 ? "00 00 00 01 09 10 00 00 01 65"
                                              : "00 00 00 01 09 30 00 00 01 41"),
                   Filler(300 + (i * 37) % 900, static_cast<uint8_t>(i))});
}
Bytes AudioFrame(int i) { return Filler(200 + (i * 13) % 300, static_cast<uint8_t>(i + 100)); }

// Video and audio PES packets in turn, video first, ending in a summary.
std::string SummaryFile(const TempDir& dir) {
    TsBuilder f;
    f.Tables();
    for (int i = 0; i < kPairs; ++i) {
        f.Video(Pts(1.0 + i * 0.04), VideoFrame(i));
        f.Audio(Pts(1.0 + i * 0.04), AudioFrame(i));
    }
    f.Add(SummaryPacket(16.0, kPairs, kPairs));
    const std::string path = dir.File("bg.ts");
    f.Write(path);
    return path;
}

Bytes Fetch(ts188::TsReader& r, bool video, uint32_t i) {
    uint64_t size = 0;
    const long sized = video ? r.FetchVideoSample(i, nullptr, &size, nullptr, nullptr)
                             : r.FetchAudioSample(i, nullptr, &size, nullptr);
    if (sized != 0) return {};
    Bytes out(size);
    if (video)
        EXPECT_EQ(r.FetchVideoSample(i, out.data(), &size, nullptr, nullptr), 0);
    else
        EXPECT_EQ(r.FetchAudioSample(i, out.data(), &size, nullptr), 0);
    return out;
}

// Holds the scan before each audio append until opened.
class AudioGate {
  public:
    ts188::TsReader::AppendHook Hook() {
        return [this](ts188::TsReader::Stream stream, uint32_t) {
            if (stream != ts188::TsReader::Stream::kAudio) return;
            std::unique_lock<std::mutex> hold(m_);
            cv_.wait(hold, [&] { return open_; });
        };
    }
    void Open() {
        {
            std::lock_guard<std::mutex> hold(m_);
            open_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace

TEST(ReaderBackgroundScan, FetchFailsUntilTheScanHasTheEntry) {
    TempDir dir;
    const std::string path = SummaryFile(dir);
    // The scan stops at its first audio append while the gate is shut,
    // right after indexing the first video PES.
    AudioGate gate;
    ts188::TsReader reader(gate.Hook());
    EXPECT_EQ(reader.Open(path.c_str(), 0), 0);
    EXPECT_TRUE(reader.WaitForVideoEntry(0));
    double duration = 0;
    uint32_t video = 0, audio = 0;
    reader.GetProperty(duration, video, audio);
    EXPECT_EQ(video, static_cast<uint32_t>(kPairs));  // the summary answers at once
    EXPECT_EQ(duration, 16.0);
    uint64_t size = 123;
    EXPECT_EQ(reader.FetchVideoSample(kPairs - 1, nullptr, &size, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(size, 123u);
    EXPECT_EQ(Fetch(reader, true, 0), VideoFrame(0));
    EXPECT_EQ(reader.AudioCount(), 0u);
    gate.Open();
    ASSERT_TRUE(reader.WaitForVideoEntry(kPairs - 1));
    EXPECT_EQ(Fetch(reader, true, kPairs - 1), VideoFrame(kPairs - 1));
    EXPECT_FALSE(reader.WaitForVideoEntry(kPairs));  // the scan ends without it
}

TEST(ReaderBackgroundScan, StopEndsTheScanAtTheNextPacket) {
    TempDir dir;
    const std::string path = SummaryFile(dir);
    AudioGate gate;
    ts188::TsReader reader(gate.Hook());
    EXPECT_EQ(reader.Open(path.c_str(), 0), 0);
    // The first video entry is in; the first audio entry can't be until we let go.
    EXPECT_TRUE(reader.WaitForVideoEntry(0));
    reader.RequestStop();
    std::thread stopper([&] { reader.StopScan(); });  // waits for the held scan
    gate.Open();  // the waiting append completes, then the flag is seen
    stopper.join();
    EXPECT_EQ(reader.VideoCount(), 1u);  // of 400
    EXPECT_LE(reader.AudioCount(), 1u);
    reader.Close();
}

TEST(ReaderBackgroundScan, DestroyWhileScanning) {
    TempDir dir;
    const std::string path = SummaryFile(dir);
    for (int round = 0; round < 20; ++round) {
        void* h = nullptr;
        ASSERT_EQ(TsReadCreate(path.c_str(), &h), 0);
        if (round % 2) {
            unsigned long size = 0;
            TsReadGetVideoSample(h, 0, nullptr, &size, nullptr, nullptr);
        }
        EXPECT_EQ(TsReadDestroy(h), 0);
    }
}

TEST(ReaderBackgroundScan, VideoAndAudioFetchesOnTwoThreads) {
    TempDir dir;
    const std::string path = SummaryFile(dir);
    void* h = nullptr;
    ASSERT_EQ(TsReadCreate(path.c_str(), &h), 0);
    std::atomic<int> mismatches{0};
    auto worker = [&](bool video) {
        for (int round = 0; round < 3; ++round) {
            for (unsigned long i = 0; i < static_cast<unsigned long>(kPairs); ++i) {
                unsigned long size = 0;
                // Entries not yet indexed fail until the scan has them.
                while ((video ? TsReadGetVideoSample(h, i, nullptr, &size, nullptr, nullptr)
                              : TsReadGetAudioSample(h, i, nullptr, &size, nullptr)) != 0)
                    std::this_thread::yield();
                Bytes out(size);
                double time = 0;
                const long r = video ? TsReadGetVideoSample(h, i, out.data(), &size, &time, nullptr)
                                     : TsReadGetAudioSample(h, i, out.data(), &size, &time);
                const Bytes expected =
                    video ? VideoFrame(static_cast<int>(i)) : AudioFrame(static_cast<int>(i));
                if (r != 0 || out != expected) ++mismatches;
            }
        }
    };
    std::thread v(worker, true), a(worker, false);
    v.join();
    a.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(TsReadDestroy(h), 0);
}

// A host sizes sample 0, the background scan then passes a PMT that moves
// the video PID, and the host fetches into a buffer of exactly that size:
// the sample reads its own PID, so its size can't change (before, the fetch
// read the new PID and wrote past the buffer). Run under ASan as well.
TEST(ReaderBackgroundScan, PmtChangeAfterSizingKeepsTheSize) {
    TempDir dir;
    constexpr uint16_t kNewVideo = 0x0201;
    TsBuilder f;
    f.Tables();
    f.Video(Pts(1.0), VideoFrame(0));
    f.Audio(Pts(1.0), AudioFrame(0));
    f.Video(Pts(1.04), VideoFrame(1));
    f.Pmt({{0x1B, kNewVideo}, {0x0F, kAudioPid}}, kPcrPid, kPmtPid, 1);
    // On the new PID, larger samples start right away.
    for (int i = 2; i < 40; ++i) {
        f.Video(Pts(1.0 + i * 0.04), Filler(4000 + i, static_cast<uint8_t>(i)), kNewVideo);
        f.Audio(Pts(1.0 + i * 0.04), AudioFrame(i));
    }
    f.Add(SummaryPacket(1.6, 40, 39));
    const std::string path = dir.File("pmt.ts");
    f.Write(path);

    // Holds the scan before it appends video entry 1, which it does at the PMT.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    ts188::TsReader reader([&](ts188::TsReader::Stream stream, uint32_t entry) {
        if (stream != ts188::TsReader::Stream::kVideo || entry != 1) return;
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return open; });
    });
    ASSERT_EQ(reader.Open(path.c_str(), 0), 0);
    ASSERT_TRUE(reader.WaitForVideoEntry(0));
    uint64_t size = 0;
    ASSERT_EQ(reader.FetchVideoSample(0, nullptr, &size, nullptr, nullptr), 0);
    EXPECT_EQ(size, VideoFrame(0).size());
    {
        std::lock_guard<std::mutex> hold(m);
        open = true;
    }
    cv.notify_all();
    ASSERT_TRUE(reader.WaitForVideoEntry(39));
    std::vector<uint8_t> buffer(size);  // exactly the size given: ASan sees any byte beyond
    uint64_t again = 0;
    ASSERT_EQ(reader.FetchVideoSample(0, buffer.data(), &again, nullptr, nullptr), 0);
    EXPECT_EQ(again, size);
    EXPECT_EQ(buffer, VideoFrame(0));
    EXPECT_EQ(Fetch(reader, true, 1), VideoFrame(1));
    EXPECT_EQ(Fetch(reader, true, 39), Filler(4039, 39));
    reader.Close();
}

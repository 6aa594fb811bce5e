// A recording still being written: the reader opened again and again while
// a muxer appends to the file opens every time, and what it counts only
// grows. Our muxer hands the file whole packets only (a buffer of whole
// packets, flushed about once a second), so its file is never at a partial
// size between its writes (a stat in the middle of a write may still see
// one); ffmpeg writes its I/O buffer, which is no whole number of packets,
// so most opens of its file meet a packet cut short at the end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "interop/peer_probe.h"
#include "support/test_support.h"
#include "ts188.h"

namespace {

using ts188test::TempDir;

struct Seen {
    int opens = 0;
    int partial = 0;  // opens of a file whose size was not a whole number of packets
    unsigned long video = 0, audio = 0;
};

// Opens `path` until `writing` is done; every open must succeed and no count
// may fall back.
Seen Watch(const std::string& path, const std::atomic<bool>& writing) {
    Seen seen;
    while (writing) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        void* reader = nullptr;
        const long opened = TsReadCreate(path.c_str(), &reader);
        EXPECT_EQ(opened, 0) << "open " << seen.opens << " at " << st.st_size << " bytes";
        if (opened != 0) break;
        double duration = 0;
        unsigned long video = 0, audio = 0;
        EXPECT_EQ(TsReadGetProperty(reader, &duration, &video, &audio), 0);
        TsReadDestroy(reader);
        EXPECT_GE(video, seen.video) << "open " << seen.opens;
        EXPECT_GE(audio, seen.audio) << "open " << seen.opens;
        seen.video = video;
        seen.audio = audio;
        ++seen.opens;
        if (st.st_size % 188 != 0) ++seen.partial;
        if (testing::Test::HasFailure()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return seen;
}

// Runs `command` on a thread while watching `path`.
Seen WatchWhile(const std::string& command, const std::string& path, const TempDir& dir) {
    std::atomic<bool> writing{true};
    ts188test::CommandResult result;
    std::thread writer([&] {
        result = ts188test::RunCommand(command, dir.File("writer.txt"));
        writing = false;
    });
    const Seen seen = Watch(path, writing);
    writer.join();
    EXPECT_EQ(result.status, 0) << command << "\n" << result.err;
    return seen;
}

}  // namespace

TEST(GrowingFile, OpensWhileOurMuxerWrites) {
    TempDir dir;
    const std::string path = dir.File("live.ts");
    // Paced at 1000 frames a second (about 0.9 MB/s), the recording grows by
    // a flush about every second for five seconds.
    const std::string command =
        std::string("'") + TS188_CLI_PATH + "' mux --video '" + ts188test::Clip("clip_h264.h264") +
        "' --audio '" + ts188test::Clip("clip_aac.adts") +
        "' --fps 1000 --loop --duration 5 --record '" + path + "' >/dev/null";
    const Seen seen = WatchWhile(command, path, dir);
    EXPECT_GT(seen.opens, 10);
    EXPECT_GT(seen.video, 0u);

    // The finished file: all of it.
    void* reader = nullptr;
    ASSERT_EQ(TsReadCreate(path.c_str(), &reader), 0);
    double duration = 0;
    unsigned long video = 0, audio = 0;
    TsReadGetProperty(reader, &duration, &video, &audio);
    TsReadDestroy(reader);
    EXPECT_GE(video, seen.video);
    EXPECT_GE(audio, seen.audio);
}

TEST(GrowingFile, OpensWhileFfmpegWrites) {
    if (!ts188peers::Have("ffmpeg")) GTEST_SKIP() << "needs ffmpeg: apt-get install ffmpeg";
    TempDir dir;
    const std::string path = dir.File("live.ts");
    // In real time for four seconds; the constant rate fills ffmpeg's write
    // buffer several times a second.
    const std::string command =
        "ffmpeg -nostdin -v error -y -re -f lavfi -i testsrc2=s=160x120:r=25:d=4 -re -f lavfi -i "
        "sine=f=440:r=44100:d=4 -c:v libx264 -g 25 -c:a aac -muxrate 4000000 -f mpegts '" +
        path + "'";
    const Seen seen = WatchWhile(command, path, dir);
    EXPECT_GT(seen.opens, 10);
    EXPECT_GT(seen.partial, 2) << "the writes never left a packet cut short";
    EXPECT_GT(seen.video, 0u);
}

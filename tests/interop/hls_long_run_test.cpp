// Long runs of the live HLS output: open files, memory and the segment files
// on disk must stay bounded however many cuts go by. One test drives the
// muxer's clock itself through thousands of cuts; the other watches the
// ts188 process of a real-time run from outside. Its length in seconds comes
// from TS188_HLS_LONG_RUN_SECONDS (default 20), so that the same test serves
// as a soak of several minutes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "hls/live_hls.h"
#include "mux/ts_writer.h"
#include "support/clock_lead.h"
#include "support/test_support.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

using hlstest::ReadText;

long OpenFiles(const std::string& procDir) {
    long n = 0;
    if (DIR* d = ::opendir((procDir + "/fd").c_str())) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        ::closedir(d);
    }
    return n - (procDir == "/proc/self" ? 1 : 0);  // the listing's own descriptor
}

long ResidentKb(const std::string& procDir) {
    for (const std::string& line : hlstest::Lines(ReadText(procDir + "/status"))) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

std::vector<long> Expected(long from, long to) {
    std::vector<long> v;
    for (long n = from; n <= to; ++n) v.push_back(n);
    return v;
}

// 3000 cuts of 1 s segments (51 minutes of the muxer's clock) with a frame
// of each stream per tick and a key frame every 34 (1.02 s): the key frame
// that follows each cut tick opens the next segment. After every cut c
// exactly the segments c-6 to c+1 are on disk: three listed (3.06 s, three
// target durations), four out of the playlist for their own 1.02 s and the
// playlist's 3.06 s, and the one being written. The same files are open as
// after the first cut, and memory does not grow.
TEST(HlsLongRun, ThousandsOfCutsKeepFilesAndMemoryBounded) {
    ts188test::TempDir dir;
    const std::string stem = "seg";
    ts188::TsWriter writer(ts188::TsWriter::ClockDrive::kCaller);
    ASSERT_TRUE(writer.Open(nullptr, dir.File(stem + ".ts").c_str(), dir.File("live.m3u8").c_str(),
                            "/seg", "127.0.0.1:8080", nullptr, nullptr, 0));
    ASSERT_TRUE(writer.SetSegmentDuration(1000));
    ts188test::ClockLead lead;  // every frame 0 to 1 s ahead of the clock
    ASSERT_TRUE(writer.InstallCallback(
        [](unsigned char* data, unsigned long size, void* user) {
            static_cast<ts188test::ClockLead*>(user)->Feed(data, size);
            return 0;
        },
        &lead));

    std::vector<uint8_t> video(3000, 0x55), audio(300, 0x33);
    video[0] = video[1] = video[2] = 0;  // a start code and a delimiter: an H.264 access unit
    video[3] = 1;
    video[4] = 0x09;
    audio[0] = 0xFF;
    audio[1] = 0xF1;

    constexpr int kCuts = 3000;
    constexpr int kTicksPerCut = 34;  // 34 * 30 ms reaches 1000 ms
    const long filesAtStart = OpenFiles("/proc/self");
    long residentAfterWarmUp = 0;
    double time = 0.0;
    for (int cut = 1; cut <= kCuts; ++cut) {
        for (int t = 0; t < kTicksPerCut; ++t) {
            writer.WriteVideo(time, video.data(), static_cast<uint32_t>(video.size()), t == 0, 0.0);
            writer.WriteAudio(time, audio.data(), static_cast<uint32_t>(audio.size()), 0.0);
            time += 0.03;
            writer.Tick();
        }
        ASSERT_EQ(OpenFiles("/proc/self"), filesAtStart) << "after cut " << cut;
        const std::vector<long> files = hlstest::SegmentsOnDisk(dir.path(), stem);
        // The loop's cut tick armed the cut; the key frame of the next loop
        // makes it: cut - 1 segments are finished.
        ASSERT_EQ(files, Expected(std::max(1, cut - 7), cut)) << "after cut " << cut;
        if (cut == 200) residentAfterWarmUp = ResidentKb("/proc/self");
    }
    const long residentAtEnd = ResidentKb("/proc/self");
    EXPECT_TRUE(writer.Finish());
    EXPECT_EQ(lead.frames(), 2u * kCuts * kTicksPerCut);
    EXPECT_EQ(lead.Outside(), 0u) << lead.Describe();
    // The last three of kCuts segments (the last one closed by the end).
    EXPECT_EQ(hlstest::ReadPlaylist(dir.File("live.m3u8")).sequence, kCuts - 2);
    // AddressSanitizer keeps freed memory in quarantine, so resident memory
    // grows there anyway; its leak check at exit takes the place of this one.
    if (!kAddressSanitizer) {
        EXPECT_LE(residentAtEnd - residentAfterWarmUp, 1024)
            << "kB of memory gained over " << kCuts - 200 << " cuts";
    }
    std::cout << "[ long run ] " << kCuts << " cuts, " << OpenFiles("/proc/self")
              << " files open at the end, resident " << residentAfterWarmUp
              << " kB after 200 cuts, " << residentAtEnd << " kB after " << kCuts << "\n";
}

// The ts188 process of a paced, looped run with 1 s segments: its number of
// open files does not grow once it runs, its memory settles, and at most
// eight segment files are on disk at any time: the clip's key frames come
// once a second, so three 1 s segments fill the window of three target
// durations, four more stay for their own second and the playlist's three,
// and one is being written.
TEST(HlsLongRun, RealTimeRunKeepsFilesAndMemoryBounded) {
    const char* env = std::getenv("TS188_HLS_LONG_RUN_SECONDS");
    const double seconds = env && std::atof(env) > 0 ? std::atof(env) : 20.0;
    ts188test::TempDir dir;
    const std::string hls = dir.File("hls");
    char duration[32];
    std::snprintf(duration, sizeof duration, "%g", seconds);
    hlstest::Child muxer;
    ASSERT_TRUE(
        muxer.Start({TS188_CLI_PATH, "mux", "--video", hlstest::Clip("clip_h264.h264"), "--audio",
                     hlstest::Clip("clip_aac.adts"), "--loop", "--duration", duration, "--hls", hls,
                     "--host", "127.0.0.1:8080", "--segment-ms", "1000", "--record",
                     dir.File("live.ts")},  // segments stay live<N>.ts
                    dir.File("mux.out"), dir.File("mux.err")));
    const std::string proc = "/proc/" + std::to_string(muxer.pid());

    // Samples from 3 s on, past the first cuts, until shortly before the end.
    struct Sample {
        double elapsed;
        long files, resident;
    };
    std::vector<Sample> samples;
    long segmentsMax = 0, lastSegment = 0;
    const auto start = std::chrono::steady_clock::now();
    while (muxer.Running()) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const long files = OpenFiles(proc), resident = ResidentKb(proc);
        if (elapsed >= 3.0 && elapsed < seconds - 0.5 && files > 0 && resident > 0) {
            samples.push_back({elapsed, files, resident});
        }
        const std::vector<long> segments = hlstest::SegmentsOnDisk(hls, "live");
        segmentsMax = std::max<long>(segmentsMax, static_cast<long>(segments.size()));
        if (!segments.empty()) lastSegment = segments.back();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(muxer.Wait(1.0), 0) << ReadText(dir.File("mux.err"));
    ts188test::ClockLead lead;  // every frame 0 to 1 s ahead of the clock
    const ts188test::Bytes recording = ts188test::ReadFile(dir.File("live.ts"));
    lead.Feed(recording.data(), recording.size());
    EXPECT_GT(lead.frames(), 0u);
    EXPECT_EQ(lead.Outside(), 0u) << lead.Describe();
    ASSERT_GE(samples.size(), 10u) << "the process was not seen running";
    // The level of the first second of samples; a sample can fall in the
    // moment between closing a segment or input file and opening the next.
    long files = 0, resident = 0, filesMin = 1 << 30, filesMax = 0, residentMax = 0;
    for (const Sample& x : samples) {
        if (x.elapsed < 4.0) {
            files = std::max(files, x.files);
            resident = std::max(resident, x.resident);
        }
        filesMin = std::min(filesMin, x.files);
        filesMax = std::max(filesMax, x.files);
        residentMax = std::max(residentMax, x.resident);
    }
    EXPECT_LE(filesMax, files) << "open files grew while cutting";
    EXPECT_GE(filesMin, files - 1);
    EXPECT_LE(segmentsMax, 8);
    EXPECT_GE(lastSegment, static_cast<long>(seconds * 0.9));
    // Each pass over the looped input reads its files through new buffers;
    // they come and go, but nothing may pile up.
    EXPECT_LE(residentMax - resident, 4096) << "kB of memory gained";
    std::cout << "[ long run ] " << seconds << " s, " << lastSegment << " segments, " << filesMin
              << " to " << filesMax << " files open, resident " << resident
              << " kB at 3 s, at most " << residentMax << " kB, at most " << segmentsMax
              << " segment files on disk\n";
}

}  // namespace

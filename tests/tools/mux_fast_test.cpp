// `ts188 mux --fast`: the muxer's clock runs on media time, so a fast
// conversion is the standard stream that an ideally timed live run writes:
// clock packets every 30 ms, tables every 90 ms, segments cut on their
// ticks, and the same bytes on every run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "mux/ts_writer.h"
#include "support/require_tool.h"
#include "support/test_support.h"
#include "tools/input/elementary_source.h"
#include "ts188.h"

namespace {

using ts188test::Bytes;
using ts188test::Clip;
using ts188test::CommandResult;
using ts188test::ReadFile;
using ts188test::TempDir;

CommandResult Shell(const std::string& command, const TempDir& dir) {
    return ts188test::RunCommand(command, dir.File("stderr.txt"));
}

CommandResult Mux(const std::string& args, const TempDir& dir) {
    return Shell("\"" + std::string(TS188_CLI_PATH) + "\" mux --fast --video \"" +
                   Clip("clip_h264.h264") + "\" --audio \"" + Clip("clip_aac.adts") + "\" " + args,
               dir);
}

double PcrSeconds(const uint8_t* p) {
    if ((p[3] & 0x20) == 0 || p[4] < 7 || (p[5] & 0x10) == 0) return -1.0;
    const uint64_t base = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) |
                          (uint64_t(p[8]) << 9) | (uint64_t(p[9]) << 1) | (p[10] >> 7);
    return double(base * 300 + (((p[10] & 1u) << 8) | p[11])) / 27e6;
}

// PTS of the PES packet that starts in this packet, or -1.
double PtsSeconds(const uint8_t* p) {
    if (!ts188test::UnitStart(p)) return -1.0;
    size_t h = 4;
    if (p[3] & 0x20) h += 1 + p[4];
    if (h + 14 > 188 || p[h] != 0 || p[h + 1] != 0 || p[h + 2] != 1 || (p[h + 7] & 0x80) == 0)
        return -1.0;
    const uint8_t* t = p + h + 9;
    const uint64_t pts = (uint64_t((t[0] >> 1) & 7) << 30) | (uint64_t(t[1]) << 22) |
                         (uint64_t(t[2] >> 1) << 15) | (uint64_t(t[3]) << 7) | (t[4] >> 1);
    return double(pts) / 90000.0;
}

constexpr uint16_t kPatPid = 0x0000, kPcrPid = 0x0100, kVideoPid = 0x1011;

// What a recording's clock and tables look like, packet by packet.
struct Timeline {
    std::vector<double> pcrs, pats, videoPts;
    std::vector<double> videoLead;  // video PTS minus the latest clock reference
};

Timeline Walk(const Bytes& ts) {
    Timeline t;
    EXPECT_EQ(ts.size() % 188, 0u);
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        const uint8_t* p = &ts[at];
        const uint16_t pid = ts188test::Pid(p);
        if (pid == kPatPid) t.pats.push_back(t.pcrs.empty() ? 0.0 : t.pcrs.back());
        if (pid == kPcrPid) t.pcrs.push_back(PcrSeconds(p));
        if (pid == kVideoPid) {
            const double pts = PtsSeconds(p);
            if (pts >= 0.0) {
                t.videoPts.push_back(pts);
                if (!t.pcrs.empty()) t.videoLead.push_back(pts - t.pcrs.back());
            }
        }
    }
    return t;
}

double LargestGap(const std::vector<double>& v) {
    double gap = 0.0;
    for (size_t k = 1; k < v.size(); ++k) gap = std::max(gap, v[k] - v[k - 1]);
    return gap;
}

// 10 s of media (the 4 s clips looped), cut into 2 s segments.
class MuxFastTenSeconds : public ::testing::Test {
protected:
    void SetUp() override {
        const CommandResult o = Mux("--loop --duration 10 --record \"" + record + "\" --hls \"" + hls +
                                        "\" --segment-ms 2000 --host 127.0.0.1:8080",
                                    dir);
        ASSERT_EQ(o.status, 0) << o.err;
        ASSERT_NE(o.out.find("250 video frames, 469 audio frames"), std::string::npos) << o.out;
    }
    TempDir dir;
    const std::string record = dir.File("cam.ts"), hls = dir.File("hls");
};

TEST_F(MuxFastTenSeconds, ClockAndTablesFollowTheMediaTime) {
    const Timeline t = Walk(ReadFile(record));
    ASSERT_FALSE(t.pcrs.empty());
    EXPECT_EQ(t.pcrs.front(), 0.0);
    // The last video frame starts at 9.96 s of media: every tick up to it ran.
    EXPECT_NEAR(t.pcrs.back(), 9.96, 0.031);
    // 332 ticks, 4 of them cut ticks without a clock packet, plus the first.
    EXPECT_EQ(t.pcrs.size(), 332u - 4u + 1u);
    EXPECT_LE(LargestGap(t.pcrs), 0.0601) << "a cut tick leaves one 60 ms gap, nothing more";
    // Tables every third tick; after a cut the next third tick that is not
    // itself a cut.
    EXPECT_LE(LargestGap(t.pats), 0.1801);
    EXPECT_GT(t.pats.size(), 100u);
    // Each frame went in right after the ticks due by its time: its PTS
    // (media time + 0.09 s) leads the latest clock reference by 90 to 150 ms.
    ASSERT_EQ(t.videoLead.size(), 250u);
    for (size_t k = 0; k < t.videoLead.size(); ++k) {
        EXPECT_GE(t.videoLead[k], 0.0899) << "video frame " << k;
        EXPECT_LE(t.videoLead[k], 0.1501) << "video frame " << k;
    }
}

// Segments open at the key frames (one a second) once they hold their 2 s:
// at 0, 2, 4, 6 and 8 s of media, five files, all still on disk (a segment
// stays for its duration and the playlist's after it leaves the playlist).
// Each after the first begins with PAT, PMT and a clock packet, then the
// key frame's first packet.
TEST_F(MuxFastTenSeconds, SegmentsOpenAtKeyFrames) {
    EXPECT_FALSE(ts188test::FileExists(hls + "/cam6.ts"));
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE("segment " + std::to_string(n));
        const Bytes b = ReadFile(hls + "/cam" + std::to_string(n) + ".ts");
        const Timeline t = Walk(b);
        ASSERT_FALSE(t.videoPts.empty());
        EXPECT_NEAR(t.videoPts.front() - 0.09, 2.0 * (n - 1), 0.0001);
        if (n < 5) {
            EXPECT_NEAR(t.videoPts.back() - 0.09, 2.0 * n - 0.04, 0.0001);
        }
        ASSERT_GE(b.size(), 4u * 188);
        EXPECT_EQ(ts188test::Pid(&b[0]), kPatPid);
        EXPECT_EQ(ts188test::Pid(&b[188]), 0x0110);  // the PMT
        EXPECT_EQ(ts188test::Pid(&b[2 * 188]), kPcrPid);
        if (n > 1) {
            EXPECT_EQ(ts188test::Pid(&b[3 * 188]), kVideoPid);
            EXPECT_GE(PtsSeconds(&b[3 * 188]), 0.0) << "the key frame's first packet";
        }
    }
}

TEST_F(MuxFastTenSeconds, FfprobeReportsTheDuration) {
    REQUIRE_TOOL("ffprobe", "ffmpeg");
    const CommandResult probe =
        Shell("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + record + "'", dir);
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_NEAR(std::atof(probe.out.c_str()), 10.0, 0.1) << probe.out;
}

TEST_F(MuxFastTenSeconds, MpvReportsTheDuration) {
    REQUIRE_TOOL("mpv", "mpv");
    const CommandResult play = Shell(
        "mpv --no-config --vo=null --ao=null --frames=1 --term-playing-msg='DURATION=${=duration}' '" +
            record + "'",
        dir);
    ASSERT_EQ(play.status, 0) << play.err;
    const size_t at = play.out.find("DURATION=");
    ASSERT_NE(at, std::string::npos) << play.out;
    EXPECT_NEAR(std::atof(play.out.c_str() + at + 9), 10.0, 0.1) << play.out;
}

// The cut starts at the tables before the key frame at or before --from:
// the key frame at 6.09 s of stream time (6 s of media) for 6.5, the
// tables of the tick at 5.94 s ahead of it; the frame at 6.05 s between
// them is left out, so the first video frame is the key frame.
TEST_F(MuxFastTenSeconds, CutStartsAtTheAskedTime) {
    const std::string cut = dir.File("cut.ts");
    const CommandResult o = Shell("\"" + std::string(TS188_CLI_PATH) + "\" cut \"" + record + "\" \"" +
                                    cut + "\" --from 6.5 --to 8.5",
                                dir);
    ASSERT_EQ(o.status, 0) << o.err;
    const Bytes ts = ReadFile(cut);
    ASSERT_GE(ts.size(), 188u);
    EXPECT_EQ(ts188test::Pid(&ts[0]), kPatPid);
    const Timeline t = Walk(ts);
    ASSERT_FALSE(t.pcrs.empty());
    ASSERT_FALSE(t.videoPts.empty());
    EXPECT_NEAR(t.pcrs.front(), 5.94, 0.001);
    EXPECT_NEAR(t.videoPts.front(), 6.09, 0.001);
    EXPECT_LT(t.videoPts.back(), 8.5);
    EXPECT_GT(t.videoPts.back(), 8.4);
}

// A frame of the reference run.
struct Event {
    int64_t ns;  // media time; ticks and frames at the same instant: tick, video, audio
    int kind;    // 0 tick, 1 video, 2 audio
    Bytes bytes;
    bool key = false;
    double time = 0.0;
    bool operator<(const Event& o) const { return std::tie(ns, kind) < std::tie(o.ns, o.kind); }
};

// The frames of a looped input up to `duration`, as the command's splitter
// gives them.
void AddFrames(std::vector<Event>& events, const std::string& path,
               ts188cli::StreamFormat format, int kind, double duration) {
    double passStart = 0.0;
    for (;;) {
        ts188cli::ElementaryStreamSource source;
        ASSERT_TRUE(source.Open(path, format, 25.0));
        ts188cli::Frame f;
        double passEnd = 0.0;
        while (source.Next(f)) {
            const double time = passStart + f.time;
            if (time >= duration) return;
            events.push_back({std::llround(time * 1e9), kind, Bytes(f.data, f.data + f.size), f.key,
                              time});
            passEnd = f.time + f.duration;
        }
        passStart += passEnd;
    }
}

// The outputs (recording, playlist, segments) of two runs in `a` and `b`
// are the same bytes; the segment numbers on disk.
std::vector<int> ExpectSameOutputs(const TempDir& a, const TempDir& b) {
    EXPECT_TRUE(ReadFile(a.File("cam.ts")) == ReadFile(b.File("cam.ts"))) << "recording";
    EXPECT_TRUE(ReadFile(a.File("hls/live.m3u8")) == ReadFile(b.File("hls/live.m3u8")))
        << "playlist";
    std::vector<int> onDisk;
    for (int n = 1; n <= 10; ++n) {
        const std::string name = "hls/cam" + std::to_string(n) + ".ts";
        EXPECT_EQ(ts188test::FileExists(a.File(name)), ts188test::FileExists(b.File(name))) << name;
        if (!ts188test::FileExists(b.File(name))) continue;
        EXPECT_TRUE(ReadFile(a.File(name)) == ReadFile(b.File(name))) << name;
        onDisk.push_back(n);
    }
    return onDisk;
}

// The outputs are byte for byte those of a live run whose clock ticks come
// exactly every 30 ms after the first frame, the frames exactly at their
// times: the library's writer driven by such a schedule, built here as one
// sorted list of events. The same frames through the exported interface
// with the clock on media time, and the command's --fast, write the same.
TEST(MuxFast, WritesWhatAnIdeallyTimedLiveRunWrites) {
    TempDir dir;
    const std::string args = "--loop --duration 6 --segment-ms 1000 --host 127.0.0.1:8080";
    const CommandResult o =
        Mux(args + " --record \"" + dir.File("cam.ts") + "\" --hls \"" + dir.File("hls") + "\"", dir);
    ASSERT_EQ(o.status, 0) << o.err;

    std::vector<Event> events;
    AddFrames(events, Clip("clip_h264.h264"), ts188cli::StreamFormat::kH264, 1, 6.0);
    AddFrames(events, Clip("clip_aac.adts"), ts188cli::StreamFormat::kAdts, 2, 6.0);
    std::sort(events.begin(), events.end());
    const int64_t last = events.back().ns;
    for (int64_t n = 1; n * 30000000 <= last; ++n) events.push_back({n * 30000000, 0, {}});
    std::sort(events.begin(), events.end());

    TempDir ref;
    std::filesystem::create_directories(ref.File("hls"));
    {
        ts188::TsWriter w(ts188::TsWriter::ClockDrive::kCaller);
        ASSERT_TRUE(w.Open(ref.File("cam.ts").c_str(), ref.File("hls/cam.ts").c_str(),
                           ref.File("hls/live.m3u8").c_str(), "/cam", "127.0.0.1:8080", nullptr,
                           nullptr, 0));
        ASSERT_TRUE(w.SetSegmentDuration(1000));
        for (const Event& e : events) {
            if (e.kind == 0) w.Tick();
            if (e.kind == 1)
                w.WriteVideo(e.time, e.bytes.data(), uint32_t(e.bytes.size()), e.key, 0.0);
            if (e.kind == 2) w.WriteAudio(e.time, e.bytes.data(), uint32_t(e.bytes.size()), 0.0);
        }
        ASSERT_TRUE(w.Finish());
    }

    TempDir host;
    std::filesystem::create_directories(host.File("hls"));
    {
        void* h = nullptr;
        ASSERT_EQ(TsCreate(host.File("cam.ts").c_str(), host.File("hls/cam.ts").c_str(),
                           host.File("hls/live.m3u8").c_str(), "/cam", "127.0.0.1:8080", &h,
                           nullptr, nullptr, 0),
                  0);
        ASSERT_EQ(TsSetFileSegmentDuration(h, 1000), 0);
        ASSERT_EQ(TsSetClockSource(h, TS188_CLOCK_MEDIA_TIME), 0);
        for (Event& e : events) {
            if (e.kind == 1) {
                ASSERT_EQ(TsWriteVideo(h, e.time, e.bytes.data(), e.bytes.size(), e.key, 0.0), 0);
            }
            if (e.kind == 2) {
                ASSERT_EQ(TsWriteAudio(h, e.time, e.bytes.data(), e.bytes.size(), 0.0), 0);
            }
        }
        EXPECT_EQ(TsSetClockSource(h, TS188_CLOCK_OWN_TIMER), E_FAIL) << "after the first frame";
        ASSERT_EQ(TsDestroy(h), 0);
    }

    {
        SCOPED_TRACE("the exported interface, clock on media time");
        ExpectSameOutputs(host, ref);
    }
    SCOPED_TRACE("ts188 mux --fast");
    const std::vector<int> onDisk = ExpectSameOutputs(dir, ref);
    // Cuts at 1.02, 2.04, ... 5.10 s: six files, the newest kept.
    EXPECT_FALSE(onDisk.empty());
    if (!onDisk.empty()) {
        EXPECT_EQ(onDisk.back(), 6);
    }
}

}  // namespace

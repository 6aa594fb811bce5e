// The interval cut through the exported functions, on hand-built sources
// whose packets the cases name, and on a recording of our own muxer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <thread>

#include "read/ts_reader.h"
#include "support/test_support.h"
#include "support/ts_builder.h"
#include "ts188.h"

namespace {

using namespace tsbuild;
using ts188test::FileExists;
using ts188test::ReadFile;
using ts188test::TempDir;

double T(int frame) { return VideoTime(frame); }

// A source with a table group before most key frames; the group before
// frame 8 has its PCR packet after the key frame. Audio i comes just before
// video i and is 10 ms later.
struct Layout {
    TsBuilder ts;
    std::vector<size_t> video, audio;
    std::map<int, size_t> group;  // the PAT of the group written before frame i

    void Frame(int i, bool key) {
        audio.push_back(ts.Audio(i));
        video.push_back(ts.Frame(i, key));
    }
    // Packets [PAT of group `from`, the later of video `v` and audio `a`);
    // v past the last video entry: to the end of the file.
    Bytes Cut(int from, int v, int a) const {
        const size_t start = group.at(from);
        const size_t end = v >= static_cast<int>(video.size()) ? ts.Packets()
                                                               : std::max(video.at(v), audio.at(a));
        return start < end ? ts.Slice(start, end) : Bytes{};
    }
};

Layout Standard() {
    Layout l;
    l.ts.Null();  // a walk that runs to offset 0 would take this packet too
    l.group[0] = l.ts.Group();
    l.Frame(0, false);
    l.group[1] = l.ts.Group();
    l.Frame(1, false);
    l.group[2] = l.ts.Group();
    l.Frame(2, true);
    l.Frame(3, false);
    l.group[4] = l.ts.Group();
    l.Frame(4, false);
    l.Frame(5, false);
    l.group[6] = l.ts.Group();
    l.Frame(6, true);
    l.Frame(7, false);
    l.group[8] = l.ts.Pat();
    l.ts.Pmt();
    l.Frame(8, true);
    l.ts.Pcr();
    for (int i = 9; i < 12; ++i) l.Frame(i, false);
    return l;
}

// Create, interval, transform, destroy; the destination's bytes.
struct CutRun {
    long created = -1, transformed = -1, destroyed = -1;
    Bytes out;
};

CutRun RunCut(const TempDir& dir, const TsBuilder& source, double start, double end,
              bool setInterval = true) {
    const std::string src = dir.File("src.ts"), dst = dir.File("dst.ts");
    source.Write(src);
    CutRun r;
    void* h = nullptr;
    r.created = TsEditCreate(src.c_str(), dst.c_str(), &h);
    if (r.created != 0) return r;
    if (setInterval) {
        EXPECT_EQ(TsEditSetInterval(h, start, end, 0.0, 0.0), 0);
    }
    r.transformed = TsEditTransform(h);
    r.destroyed = TsEditDestroy(h);
    r.out = ReadFile(dst);
    return r;
}

struct CutCase {
    const char* name;
    double start, end;
    int fromGroup, endVideo, endAudio;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class IntervalCut : public testing::TestWithParam<CutCase> {};

TEST_P(IntervalCut, CopiesTheStretchOfWholePackets) {
    const CutCase& c = GetParam();
    const Layout l = Standard();
    TempDir dir;
    const CutRun r = RunCut(dir, l.ts, c.start, c.end);
    ASSERT_EQ(r.created, 0);
    EXPECT_EQ(r.transformed, 0);
    EXPECT_EQ(r.destroyed, 0);
    const Bytes expected = l.Cut(c.fromGroup, c.endVideo, c.endAudio);
    EXPECT_EQ(r.out.size() / kPacket, expected.size() / kPacket);
    EXPECT_TRUE(r.out == expected);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, IntervalCut,
    testing::Values(
        // The latest complete group before the key frame.
        CutCase{"StartAtKeyFrame", T(6), T(7), 6, 7, 7},
        // Frame 8's PCR packet follows the key frame's packets: it counts for
        // the group before them, and the walk goes no further back.
        CutCase{"PcrAfterTheKeyFrame", T(8), T(10), 8, 10, 10},
        // Floor entry 4, back to key frame 2.
        CutCase{"StartBetweenEntries", (T(4) + T(5)) / 2, T(6), 2, 6, 6},
        // Entry 0 is no key frame and none comes before it: entry 0 itself.
        CutCase{"StartBeforeFirstEntry", 0.5, T(1), 0, 1, 1},
        CutCase{"StartNotANumber", kNaN, T(1), 0, 1, 1},
        // No key frame at or before the floor entry: audio 0, the audio PES at
        // or before the start, starts the cut at its group (it started at the
        // floor entry's group 1 before audio could start a cut).
        CutCase{"NoKeyFrameAtOrBeforeFloor", T(1), T(2), 0, 2, 2},
        // Audio 7 (10 ms later) lies before video 7: video 7 ends the copy.
        CutCase{"EndEqualToVideoTime", T(2), T(7), 2, 7, 7},
        CutCase{"EndJustAfterVideoTime", T(6), T(7) + 0.001, 6, 8, 7},
        // The last entry lies before the end: its packets are in.
        CutCase{"EndAfterLastEntries", T(6), 100.0, 6, 12, 12}),
    [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

TEST(EditTransform, WithoutIntervalStartsAndEndsAtEntryZero) {
    const Layout l = Standard();
    TempDir dir;
    const CutRun r = RunCut(dir, l.ts, 0, 0, false);
    ASSERT_EQ(r.created, 0);
    EXPECT_EQ(r.transformed, 0);
    EXPECT_TRUE(r.out == l.Cut(0, 0, 0));
    EXPECT_EQ(r.out.size(), 4 * kPacket);  // PAT, PMT, PCR, audio 0
}

// The standard source on disk and an editor created on it, for the cases
// that drive the handle themselves.
struct StandardEdit {
    Layout l = Standard();
    TempDir dir;
    std::string src = dir.File("src.ts"), dst = dir.File("dst.ts");
    void* h = nullptr;
    long created = -1;  // of TsEditCreate

    explicit StandardEdit(const char* destination = nullptr) {
        if (destination) dst = destination;
        l.ts.Write(src);
        created = TsEditCreate(src.c_str(), dst.c_str(), &h);
    }
};

TEST(EditTransform, EachTransformAppendsItsStretch) {
    StandardEdit e;
    ASSERT_EQ(e.created, 0);
    ASSERT_EQ(TsEditSetInterval(e.h, T(6), T(7), 1.0, 2.0), 0);
    EXPECT_EQ(TsEditTransform(e.h), 0);
    EXPECT_EQ(TsEditTransform(e.h), 0);
    ASSERT_EQ(TsEditSetInterval(e.h, T(2), T(3), 0.0, 0.0), 0);
    EXPECT_EQ(TsEditTransform(e.h), 0);
    EXPECT_EQ(TsEditDestroy(e.h), 0);
    const Bytes once = e.l.Cut(6, 7, 7);
    Bytes expected = Concat({once, once, e.l.Cut(2, 3, 3)});
    EXPECT_TRUE(ReadFile(e.dst) == expected);
}

// Sources whose tables or streams leave something out.
struct OddSource {
    const char* name;
    TsBuilder ts;
    double start, end;
    size_t from, to;  // the packets expected
};

TEST(EditTransform, SourcesWithoutTheUsualTablesOrStreams) {
    std::vector<OddSource> cases;
    {
        // A PCR PID equal to the PMT's PID counts as PMT: no clock packet is
        // found, and the PAT and PMT before the key frame are the group.
        OddSource c{"PcrPidIsPmtPid", {}, T(1), T(2), 0, 0};
        c.ts.Null();
        c.ts.Pat();
        c.ts.Pmt(DefaultStreams(), kPmtPid);
        c.ts.Frame(0, true);
        c.from = c.ts.Pat();
        c.ts.Pmt(DefaultStreams(), kPmtPid);
        c.ts.Frame(1, true);
        c.to = c.ts.Frame(2, false);
        cases.push_back(c);
    }
    {
        // A PAT naming no program: nothing is indexed, nothing copied.
        OddSource c{"PatNamesNoProgram", {}, T(0), T(1), 0, 0};
        c.ts.Pat({{0, 0x0010}});
        c.ts.Pmt();
        c.ts.Pcr();
        c.ts.Frame(0, true);
        c.ts.Frame(1, true);
        cases.push_back(c);
    }
    {
        // No video: the copy runs from the audio start entry's table group
        // (no longer from offset 0) to the audio end entry.
        OddSource c{"EmptyVideoIndex", {}, T(0), T(1), 0, 0};
        c.ts.Null();
        c.from = c.ts.Group({{0x0F, kAudioPid}});
        c.ts.Audio(0);
        c.ts.Audio(1);  // 10 ms after T(1): the first at or after it
        c.to = c.ts.Packets() - 1;
        c.ts.Audio(2);
        cases.push_back(c);
    }
    {
        // No audio: the video end entry ends the copy, with result 0.
        OddSource c{"EmptyAudioIndex", {}, T(1), T(2), 0, 0};
        c.ts.Null();
        c.ts.Group({{0x1B, kVideoPid}});
        c.ts.Frame(0, true);
        c.from = c.ts.Group({{0x1B, kVideoPid}});
        c.ts.Frame(1, true);
        c.to = c.ts.Frame(2, false);
        c.ts.Frame(3, false);
        cases.push_back(c);
    }
    {
        // Neither: nothing to copy, result 0.
        OddSource c{"NoStreamsAtAll", {}, T(0), T(1), 0, 0};
        c.ts.Group({});
        c.ts.Null();
        cases.push_back(c);
    }
    for (const OddSource& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const CutRun r = RunCut(dir, c.ts, c.start, c.end);
        ASSERT_EQ(r.created, 0);
        EXPECT_EQ(r.transformed, 0);
        EXPECT_TRUE(r.out == c.ts.Slice(c.from, c.to))
            << r.out.size() / kPacket << " packets, expected " << c.to - c.from;
    }
}

// Change a source on disk after it was indexed.
void Patch(const std::string& path, size_t packet, uint8_t byte0) {
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, static_cast<long>(packet * kPacket), SEEK_SET);
    std::fputc(byte0, f);
    std::fclose(f);
}

// A packet whose sync byte is lost after indexing, between a key frame and
// its table group: the walk back passes it, the copy leaves it out.
TEST(EditTransform, PacketWithoutSyncOnTheWayBackIsPassedOver) {
    StandardEdit e;
    ASSERT_EQ(e.created, 0);
    const size_t damaged = e.l.audio[6];  // between group 6 and key frame 6
    Patch(e.src, damaged, 0x00);
    ASSERT_EQ(TsEditSetInterval(e.h, T(6), T(7), 0, 0), 0);
    EXPECT_EQ(TsEditTransform(e.h), 0);
    EXPECT_EQ(TsEditDestroy(e.h), 0);
    const Bytes expected = Concat({e.l.ts.Slice(e.l.group.at(6), damaged),
                                   e.l.ts.Slice(damaged + 1, e.l.video[7])});
    EXPECT_TRUE(ReadFile(e.dst) == expected);
}

TEST(EditTransform, ShortReadKeepsWhatWasAppended) {
    StandardEdit e;
    ASSERT_EQ(e.created, 0);
    const size_t cutAt = e.l.video[7] - 1;
    // Shortened once the interval's entries are chosen.
    ASSERT_EQ(TsEditSetInterval(e.h, T(6), T(7), 0, 0), 0);
    std::filesystem::resize_file(e.src, cutAt * kPacket + 100);
    EXPECT_EQ(TsEditTransform(e.h), E_FAIL);
    EXPECT_EQ(TsEditDestroy(e.h), 0);
    EXPECT_TRUE(ReadFile(e.dst) == e.l.ts.Slice(e.l.group.at(6), cutAt));
}

TEST(EditTransform, FailedWriteIsReported) {
#if defined(_WIN32)
    GTEST_SKIP() << "no /dev/full";
#else
    if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    StandardEdit e("/dev/full");
    ASSERT_EQ(e.created, 0);
    ASSERT_EQ(TsEditSetInterval(e.h, T(6), T(7), 0, 0), 0);
    EXPECT_EQ(TsEditTransform(e.h), E_FAIL);
    TsEditDestroy(e.h);
#endif
}

TEST(EditCreate, FailuresLeaveTheHandleAndTheDestinationAlone) {
    TempDir dir;
    const std::string good = dir.File("good.ts"), noPacket = dir.File("no_packet.ts");
    Standard().ts.Write(good);
    // A short last packet is passed over now (a file still being written
    // opens); a file in which no packet is found at all still fails.
    ts188test::WriteFile(noPacket, ts188test::Bytes(1000, 0x00));
    const std::string dst = dir.File("dst.ts");
    const std::string noDir = dir.File("missing/dst.ts");
    struct Case {
        const char* name;
        const char* source;
        const char* destination;
    } cases[] = {
        {"MissingSource", "/nonexistent/src.ts", dst.c_str()},
        {"NullSource", nullptr, dst.c_str()},
        {"NoPacketAtAll", noPacket.c_str(), dst.c_str()},
        {"DestinationInMissingFolder", good.c_str(), noDir.c_str()},
        {"NullDestination", good.c_str(), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* h = reinterpret_cast<void*>(0x1234);
        EXPECT_EQ(TsEditCreate(c.source, c.destination, &h), E_FAIL);
        EXPECT_EQ(h, reinterpret_cast<void*>(0x1234));
        // The destination is opened only after the source was indexed.
        EXPECT_FALSE(FileExists(dst));
    }
}

TEST(EditCreate, DestinationIsCreatedEmptyOrEmptied) {
    TempDir dir;
    const std::string src = dir.File("src.ts"), dst = dir.File("dst.ts");
    Standard().ts.Write(src);
    std::FILE* f = std::fopen(dst.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("old contents", f);
    std::fclose(f);
    void* h = nullptr;
    ASSERT_EQ(TsEditCreate(src.c_str(), dst.c_str(), &h), 0);
    EXPECT_TRUE(ReadFile(dst).empty());
    EXPECT_EQ(TsEditDestroy(h), 0);
    EXPECT_TRUE(ReadFile(dst).empty());
}

TEST(EditApi, NullHandles) {
    TempDir dir;
    const std::string src = dir.File("src.ts"), dst = dir.File("dst.ts");
    Standard().ts.Write(src);
    EXPECT_EQ(TsEditCreate(src.c_str(), dst.c_str(), nullptr), E_POINTER);
    EXPECT_FALSE(FileExists(dst));
    EXPECT_EQ(TsEditSetInterval(nullptr, 0, 1, 0, 0), E_POINTER);
    EXPECT_EQ(TsEditTransform(nullptr), E_POINTER);
    EXPECT_EQ(TsEditDestroy(nullptr), E_POINTER);
}

// A recording of our own muxer, with clock ticks between the key frames: the
// cut starts at a table group the tick wrote and is itself a stream that the
// reader opens, key frame first.
TEST(EditTransform, CutOfAMuxedRecording) {
    TempDir dir;
    const std::string src = dir.File("rec.ts"), dst = dir.File("cut.ts");
    void* mux = nullptr;
    ASSERT_EQ(TsCreate(src.c_str(), nullptr, nullptr, nullptr, nullptr, &mux, nullptr, nullptr, 0),
              0);
    ASSERT_EQ(TsSetUserPrivate(mux), 0);
    const int frames = 75, gop = 25;
    for (int i = 0; i < frames; ++i) {
        // Room for a tick with its PAT and PMT before each key frame.
        if (i % gop == 0 && i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(120));
        Bytes au = AccessUnit(i % gop == 0, 400 + 37 * static_cast<size_t>(i % 5));
        ASSERT_EQ(TsWriteVideo(mux, i * 0.04, au.data(), static_cast<unsigned long>(au.size()),
                               i % gop == 0, 0.0),
                  0);
        Bytes frame = {0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC};
        frame.resize(370, 0x21);
        ASSERT_EQ(TsWriteAudio(mux, i * 0.04 + 0.01, frame.data(),
                               static_cast<unsigned long>(frame.size()), 0.0),
                  0);
    }
    ASSERT_EQ(TsDestroy(mux), 0);

    // The index's own times: key frame 25, then a start within its GOP.
    double key = 0, start = 0, end = 0;
    {
        ts188::TsReader index;
        ASSERT_EQ(index.Open(src.c_str(), 1), 0);
        ASSERT_GE(index.VideoCount(), static_cast<uint32_t>(frames));
        ASSERT_EQ(index.VideoEntry(25)->key, 1);
        key = index.VideoEntry(25)->time;
        start = index.VideoEntry(37)->time;
        end = index.VideoEntry(60)->time;
    }

    void* h = nullptr;
    ASSERT_EQ(TsEditCreate(src.c_str(), dst.c_str(), &h), 0);
    ASSERT_EQ(TsEditSetInterval(h, start + 0.001, end, 0, 0), 0);
    ASSERT_EQ(TsEditTransform(h), 0);
    ASSERT_EQ(TsEditDestroy(h), 0);

    const Bytes in = ReadFile(src), out = ReadFile(dst);
    ASSERT_GE(out.size(), 3 * kPacket);
    ASSERT_EQ(out.size() % kPacket, 0u);
    EXPECT_EQ(ts188test::Pid(&out[0]), 0x0000);
    EXPECT_EQ(ts188test::Pid(&out[kPacket]), kPmtPid);
    EXPECT_EQ(ts188test::Pid(&out[2 * kPacket]), kPcrPid);
    // A slice of the source that a tick's group opens, not the file's start.
    const auto at = std::search(in.begin(), in.end(), out.begin(), out.end());
    ASSERT_NE(at, in.end());
    EXPECT_GT(at - in.begin(), 0);
    EXPECT_EQ((at - in.begin()) % static_cast<long>(kPacket), 0);
    EXPECT_NE(ts188test::Pid(&out[out.size() - kPacket]), 0x0195);  // no summary

    void* reader = nullptr;
    int isKey = 0;
    ASSERT_EQ(TsReadCreate(dst.c_str(), &reader), 0);
    double duration = 0;
    unsigned long videoSamples = 0, audioSamples = 0;
    ASSERT_EQ(TsReadGetProperty(reader, &duration, &videoSamples, &audioSamples), 0);
    double first = 0;
    ASSERT_EQ(TsReadGetVideoSample(reader, 0, nullptr, nullptr, &first, &isKey), 0);
    EXPECT_EQ(isKey, 1);
    EXPECT_EQ(first, key);
    // Frames 25 to 59, and 60 as well when its audio end packet lies after it.
    EXPECT_GE(videoSamples, 35u);
    EXPECT_LE(videoSamples, 36u);
    TsReadDestroy(reader);
}

}  // namespace

namespace {

// Why a cut is refused, as the host can tell its user.
TEST(EditGetError, SaysWhyTheCutFailed) {
    TsBuilder joined;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 40; ++i) {
            if (i % 10 == 0) joined.Group();
            joined.Audio(i);
            joined.Frame(i, i % 10 == 0);
        }
    }
    const Layout l = Standard();
    struct Case {
        const char* name;
        const TsBuilder& ts;
        double start, end;
        std::string text;  // empty: the cut is made
    } cases[] = {
        {"joined", joined, T(3), T(5),
         "times jump back at " + [] {
             char t[16];
             std::snprintf(t, sizeof t, "%.1f", T(39));
             return std::string(t);
         }() + " s (video sample 40): this recording was joined from pieces; cut each piece"},
        {"no frame inside", l.ts, 50.0, 51.0, "no frame between 50.0 s and 51.0 s"},
        {"made", l.ts, T(2), T(4), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string src = dir.File("src.ts"), dst = dir.File("dst.ts");
        c.ts.Write(src);
        void* h = nullptr;
        ASSERT_EQ(TsEditCreate(src.c_str(), dst.c_str(), &h), 0);
        ASSERT_EQ(TsEditSetInterval(h, c.start, c.end, 0, 0), 0);
        EXPECT_EQ(TsEditTransform(h), c.text.empty() ? 0 : E_FAIL);
        char text[256] = "unchanged";
        EXPECT_EQ(TsEditGetError(h, text, sizeof text), 0);
        EXPECT_EQ(std::string(text), c.text);
        // Cut to the buffer, with its terminating zero; nothing for size 0.
        char shortText[8] = "abcdefg";
        EXPECT_EQ(TsEditGetError(h, shortText, 4), 0);
        EXPECT_EQ(std::string(shortText), c.text.substr(0, 3));
        EXPECT_EQ(TsEditGetError(h, nullptr, 0), 0);
        EXPECT_EQ(TsEditGetError(h, nullptr, 1), E_POINTER);
        EXPECT_EQ(TsEditDestroy(h), 0);
    }
    char text[4];
    EXPECT_EQ(TsEditGetError(nullptr, text, sizeof text), E_POINTER);
}

}  // namespace

// Files written by our muxer through the exported functions read back with
// the frames, times and key flags that went in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "read/es_frames.h"
#include "support/test_support.h"
#include "ts188.h"

using namespace readtest;
using ts188test::ReadFile;
using ts188test::TempDir;

namespace {

// A test clip and how to cut it: split turns the whole file into frames in stream order, and
// frameDuration spaces their timestamps when muxing.
struct Clip {
    const char* file;
    std::vector<EsFrame> (*split)(const std::vector<uint8_t>&);
    double frameDuration;
};

const Clip kH264{"clip_h264.h264", H264AccessUnits, 1.0 / 25};
const Clip kMpeg2{"clip_mpeg2.m2v", Mpeg2Pictures, 1.0 / 25};
// An audio frame lasts its samples divided by the sample rate: 1024 / 48000 is about 21.3 ms here,
// 1152 / 44100 about 26.1 ms for kMp2. Both are shorter than a 40 ms picture, so audio and video
// interleave unevenly.
const Clip kAac{"clip_aac.adts", AdtsFrames, 1024.0 / 48000};
const Clip kMp2{"clip_mp2.mp2", MpegAudioFrames, 1152.0 / 44100};

// One frame handed to the muxer, kept as the expected result. The time is still a full double; put
// it through ReaderTime before comparing it with a sample's time.
struct Fed {
    EsFrame frame;
    double time;  // as the muxer stamps it
};

std::vector<EsFrame> Load(const Clip& clip) {
    const auto bytes = ReadFile(std::string(TS188_TESTDATA_DIR) + "/" + clip.file);
    return clip.split(bytes);
}

// Rounds a muxer time as a PTS round trip does: truncate to 90 kHz, drop the lowest bit, divide by
// 45000. For example 1.00004 s gives 90003, then 45001, and comes back as about 1.0000222 s. A
// 33-bit PTS without its lowest bit just fits the uint32_t.
double ReaderTime(double seconds) {
    const int64_t pts = static_cast<int64_t>(seconds * 90000.0);
    return static_cast<double>(static_cast<uint32_t>(pts >> 1)) / 45000.0;
}

// Muxes both clips, interleaved by time as a live host would, and returns
// what went in with the times the muxer gives them.
void Mux(const std::string& path, bool summary, CODECTYPE video, AUDIOCODECTYPE audio,
         const Clip& vclip, const Clip& aclip, std::vector<Fed>& vfed, std::vector<Fed>& afed) {
    const auto vframes = Load(vclip);
    const auto aframes = Load(aclip);
    // Guards against a missing or badly split clip: with no frames the later loops would compare
    // nothing, and back() and front() on the fed lists would be undefined.
    ASSERT_GT(vframes.size(), 50u);
    ASSERT_GT(aframes.size(), 50u);
    void* h = nullptr;
    ASSERT_EQ(TsCreate(path.c_str(), nullptr, nullptr, nullptr, nullptr, &h, nullptr, nullptr, 0),
              0);
    TsSetType(h, video);
    TsSetAudioType(h, audio);
    // The one difference on the writing side between the summary and the plain cases.
    if (summary) TsSetUserPrivate(h);
    const double start = 5.0;  // the host's clock; the muxer moves the first frame to 0.09
    // Added to each host time as is, giving -4.91. Working out the expected times in another order
    // could round differently, and the tests compare doubles exactly.
    const double offset = 0.09 - start;
    size_t v = 0, a = 0;
    while (v < vframes.size() || a < aframes.size()) {
        const double vt = start + v * vclip.frameDuration;
        const double at = start + a * aclip.frameDuration;
        // Write whichever frame is due first, video on a tie, and drain the other list once one
        // runs out. With 40 ms pictures and AAC the order starts V0 A0 A1 V1 A2, as A1 is due at
        // 5.021, V1 at 5.040 and A2 at 5.043.
        if (v < vframes.size() && (a == aframes.size() || vt <= at)) {
            EsFrame f = vframes[v++];
            TsWriteVideo(h, vt, f.bytes.data(), f.bytes.size(), f.key ? 1 : 0, 0.0);
            // The frame is moved only after the write call, which still needs its bytes.
            vfed.push_back(Fed{std::move(f), vt + offset});
        } else {
            EsFrame f = aframes[a++];
            TsWriteAudio(h, at, f.bytes.data(), f.bytes.size(), 0.0);
            afed.push_back(Fed{std::move(f), at + offset});
        }
    }
    ASSERT_EQ(TsDestroy(h), 0);
}

// With a summary the index grows in the background: wait for its last entry.
bool WaitForSample(void* h, bool video, unsigned long index) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        double t;
        // Passes no buffer and no size, so this only asks whether the entry exists. Any nonzero
        // result counts as "not yet", so a lasting error shows up as a timeout.
        const long r = video ? TsReadGetVideoSample(h, index, nullptr, nullptr, &t, nullptr)
                             : TsReadGetAudioSample(h, index, nullptr, nullptr, &t);
        if (r == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Reads a sample in two calls: the first, without a buffer, gives the size to allocate, the second
// fills the buffer and must report the same size. For audio, key is left as it was. The checks are
// EXPECT because ASSERT can't be used in a function that returns a value.
std::vector<uint8_t> Sample(void* h, bool video, unsigned long i, double& time, int& key) {
    unsigned long size = 0;
    EXPECT_EQ(video ? TsReadGetVideoSample(h, i, nullptr, &size, nullptr, nullptr)
                    : TsReadGetAudioSample(h, i, nullptr, &size, nullptr),
              0);
    std::vector<uint8_t> out(size);
    unsigned long again = 0;
    EXPECT_EQ(video ? TsReadGetVideoSample(h, i, out.data(), &again, &time, &key)
                    : TsReadGetAudioSample(h, i, out.data(), &again, &time),
              0);
    EXPECT_EQ(again, size);
    return out;
}

// The one documented change: a 48 kHz AAC-LC ADTS header is not part of the sample.
std::vector<uint8_t> ExpectedAudio(const std::vector<uint8_t>& frame) {
    // FF F1 is an ADTS sync without CRC, so the header is 7 bytes; 4C carries AAC-LC and the 48
    // kHz index. Other frames, MPEG audio among them, are expected back whole.
    if (frame.size() >= 3 && frame[0] == 0xFF && frame[1] == 0xF1 && frame[2] == 0x4C)
        return {frame.begin() + 7, frame.end()};
    return frame;
}

struct RoundTrip {
    const char* name;
    CODECTYPE video;
    AUDIOCODECTYPE audio;
    const Clip* vclip;
    const Clip* aclip;
    bool summary;
};

class ReaderRoundTrip : public testing::TestWithParam<RoundTrip> {};

}  // namespace

TEST_P(ReaderRoundTrip, FramesTimesAndKeysComeBack) {
    const RoundTrip& c = GetParam();
    TempDir dir;
    const std::string path = dir.File("rt.ts");
    std::vector<Fed> vfed, afed;
    Mux(path, c.summary, c.video, c.audio, *c.vclip, *c.aclip, vfed, afed);
    // A failed ASSERT in Mux returns only from Mux, so the test has to stop here itself.
    if (HasFatalFailure()) return;

    void* h = nullptr;
    ASSERT_EQ(TsReadCreate(path.c_str(), &h), 0);
    double duration = -1;
    unsigned long vcount = 0, acount = 0;
    ASSERT_EQ(TsReadGetProperty(h, &duration, &vcount, &acount), 0);
    EXPECT_EQ(vcount, vfed.size());
    EXPECT_EQ(acount, afed.size());
    const double vspan = vfed.back().time - vfed.front().time;
    const double aspan = afed.back().time - afed.front().time;
    if (c.summary) {
        // With a summary the duration is the muxer's own unrounded span, so no ReaderTime here.
        EXPECT_EQ(duration, std::max(vspan, aspan));
        // The sample loops below fail on entries not yet indexed, so both streams must be complete
        // first.
        ASSERT_TRUE(WaitForSample(h, true, vfed.size() - 1));
        ASSERT_TRUE(WaitForSample(h, false, afed.size() - 1));
    } else {
        // Each end is rounded to the tick before subtracting; rounding the difference instead
        // could be a tick off. Times rise with the index, so back and front are also the largest
        // and smallest.
        EXPECT_EQ(duration, std::max(ReaderTime(vfed.back().time) - ReaderTime(vfed.front().time),
                                     ReaderTime(afed.back().time) - ReaderTime(afed.front().time)));
    }
    double t = 0;
    int key = 0;
    // An index equal to the count is the first one past the end.
    EXPECT_EQ(TsReadGetVideoSample(h, vfed.size(), nullptr, nullptr, &t, &key), E_FAIL);
    EXPECT_EQ(TsReadGetAudioSample(h, afed.size(), nullptr, nullptr, &t), E_FAIL);
    for (size_t i = 0; i < vfed.size(); ++i) {
        SCOPED_TRACE("video " + std::to_string(i));
        const auto bytes = Sample(h, true, i, t, key);
        EXPECT_EQ(bytes, vfed[i].frame.bytes);
        EXPECT_EQ(t, ReaderTime(vfed[i].time));
        EXPECT_EQ(key, vfed[i].frame.key ? 1 : 0);
        // One mismatch is enough to report. HasFailure also sees earlier failures, so after one of
        // those each loop stops at its first sample.
        if (HasFailure()) break;
    }
    for (size_t i = 0; i < afed.size(); ++i) {
        SCOPED_TRACE("audio " + std::to_string(i));
        EXPECT_EQ(Sample(h, false, i, t, key), ExpectedAudio(afed[i].frame.bytes));
        EXPECT_EQ(t, ReaderTime(afed[i].time));
        if (HasFailure()) break;
    }
    EXPECT_EQ(TsReadDestroy(h), 0);
}

// The name becomes part of the test name, so it must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Clips, ReaderRoundTrip,
    testing::Values(
        RoundTrip{"H264_AAC", CODECTYPE_H264, AUDIOCODECTYPE_AAC, &kH264, &kAac, false},
        RoundTrip{"H264_AAC_summary", CODECTYPE_H264, AUDIOCODECTYPE_AAC, &kH264, &kAac, true},
        RoundTrip{"MPEG2_MP2", CODECTYPE_MPEG2, AUDIOCODECTYPE_MPEG, &kMpeg2, &kMp2, false},
        RoundTrip{"MPEG2_MP2_summary", CODECTYPE_MPEG2, AUDIOCODECTYPE_MPEG, &kMpeg2, &kMp2, true},
        RoundTrip{"H264_MP2_summary", CODECTYPE_H264, AUDIOCODECTYPE_MPEG, &kH264, &kMp2, true},
        RoundTrip{"MPEG2_AAC", CODECTYPE_MPEG2, AUDIOCODECTYPE_AAC, &kMpeg2, &kAac, false}),
    [](const testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.name); });

// H.265 is indexed (before, stream_type 0x24 gave no video samples): counts,
// times and bytes come back. Its key flags are the key search's.
TEST(ReaderRoundTripHevc, H265VideoIsIndexed) {
    TempDir dir;
    const std::string path = dir.File("hevc.ts");
    const auto hevc = ReadFile(std::string(TS188_TESTDATA_DIR) + "/clip_hevc.h265");
    ASSERT_FALSE(hevc.empty());
    void* h = nullptr;
    ASSERT_EQ(TsCreate(path.c_str(), nullptr, nullptr, nullptr, nullptr, &h, nullptr, nullptr, 0),
              0);
    TsSetType(h, CODECTYPE_HEVC);
    // A fixed slice of the stream stands for every picture. It need not end on a frame boundary,
    // as the test compares bytes, counts and times but not key flags.
    std::vector<uint8_t> chunk(hevc.begin(), hevc.begin() + 4000);
    auto aframes = AdtsFrames(ReadFile(std::string(TS188_TESTDATA_DIR) + "/clip_aac.adts"));
    for (int i = 0; i < 10; ++i) {
        TsWriteVideo(h, i * 0.04, chunk.data(), chunk.size(), i == 0, 0.0);
        // Audio is stamped every 40 ms like the video, not at its real frame length; only the
        // audio count is checked.
        TsWriteAudio(h, i * 0.04, aframes[i].bytes.data(), aframes[i].bytes.size(), 0.0);
    }
    ASSERT_EQ(TsDestroy(h), 0);
    ASSERT_EQ(TsReadCreate(path.c_str(), &h), 0);
    double duration = 0;
    // Starts at a wrong count, so a call that leaves it untouched fails the check for 10.
    unsigned long vcount = 9, acount = 0;
    EXPECT_EQ(TsReadGetProperty(h, &duration, &vcount, &acount), 0);
    EXPECT_EQ(vcount, 10u);
    EXPECT_EQ(acount, 10u);
    double first = 0;
    for (unsigned long i = 0; i < vcount; ++i) {
        SCOPED_TRACE(i);
        double t = 0;
        int key = 0;
        EXPECT_EQ(Sample(h, true, i, t, key), chunk);
        // Times are compared relative to the first sample, as the muxer shifts the start.
        if (i == 0) first = t;
        EXPECT_NEAR(t - first, i * 0.04, 2.0 / 45000);  // each time truncated to the tick
    }
    TsReadDestroy(h);
}

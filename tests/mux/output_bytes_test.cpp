// Every output of a deterministic run over the bundled clips, pinned by size
// and hash: the recording, the segment files left on disk, the playlist and
// the callback's blocks. Frames are raw access units and ADTS frames as a
// host hands them over (delimiters to insert, parameter sets to drop), the
// clock ticks interleaved with them by media time.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "mux/writer_fixture.h"

using namespace ts188;
using namespace ts188test;

namespace {

struct Frame {
    Bytes bytes;
    bool key = false;
};

size_t StartCodeLength(const Bytes& d, size_t i) {
    if (i + 3 <= d.size() && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return 3;
    if (i + 4 <= d.size() && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1)
        return 4;
    return 0;
}

// Access units of an Annex B stream with one slice per picture: a unit ends
// with its slice, whatever came before the slice belongs to it.
std::vector<Frame> AccessUnits(const Bytes& d) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= d.size(); ++i) {
        if (const size_t n = StartCodeLength(d, i)) {
            starts.push_back(i);
            i += n - 1;
        }
    }
    std::vector<Frame> frames;
    size_t unitStart = 0;
    bool key = false;
    for (size_t k = 0; k < starts.size(); ++k) {
        const uint8_t type = d[starts[k] + StartCodeLength(d, starts[k])] & 0x1F;
        if (type == 5) key = true;
        if (type == 1 || type == 5) {
            const size_t end = k + 1 < starts.size() ? starts[k + 1] : d.size();
            frames.push_back({Bytes(d.begin() + long(unitStart), d.begin() + long(end)), key});
            unitStart = end;
            key = false;
        }
    }
    return frames;
}

std::vector<Frame> AdtsFrames(const Bytes& d) {
    std::vector<Frame> frames;
    for (size_t pos = 0; pos + 7 <= d.size();) {
        const size_t length = (size_t(d[pos + 3] & 0x03) << 11) | (size_t(d[pos + 4]) << 3) |
                              (d[pos + 5] >> 5);
        if (length < 7 || pos + length > d.size()) break;
        frames.push_back({Bytes(d.begin() + long(pos), d.begin() + long(pos + length)), false});
        pos += length;
    }
    return frames;
}

// FNV-1a, 64 bits.
uint64_t Fnv1a(const Bytes& b, uint64_t h = 0xCBF29CE484222325ull) {
    for (uint8_t c : b) h = (h ^ c) * 0x100000001B3ull;
    return h;
}

struct Digest {
    size_t size;
    uint64_t hash;
    bool operator==(const Digest&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Digest& d) {
    char text[64];
    std::snprintf(text, sizeof text, "{%zu, 0x%016llXull}", d.size,
                  static_cast<unsigned long long>(d.hash));
    return os << text;
}

Digest Of(const Bytes& b) { return {b.size(), Fnv1a(b)}; }

// The callback's blocks with their boundaries: each block's size enters the
// hash before its bytes.
Digest OfBlocks(const std::vector<Bytes>& blocks) {
    uint64_t h = 0xCBF29CE484222325ull;
    size_t total = 0;
    for (const Bytes& b : blocks) {
        Bytes size(8);
        for (int i = 0; i < 8; ++i) size[i] = uint8_t(uint64_t(b.size()) >> (8 * i));
        h = Fnv1a(size, h);
        h = Fnv1a(b, h);
        total += b.size();
    }
    return {total, h};
}

}  // namespace

TEST(OutputBytes, ClipsThroughEveryOutputAreUnchanged) {
    const std::vector<Frame> video = AccessUnits(ReadFile(Clip("clip_h264.h264")));
    const std::vector<Frame> audio = AdtsFrames(ReadFile(Clip("clip_aac.adts")));
    ASSERT_GT(video.size(), 40u);
    ASSERT_GT(audio.size(), 80u);
    const double videoStep = 1 / 25.0, audioStep = 1024 / 48000.0;
    const double clipSeconds = video.size() * videoStep;

    // The tick's segment mode (1) keeps every byte; the key-frame mode (0)
    // changes the segment files and the playlist only.
    for (const int mode : {1, 0}) {
    SCOPED_TRACE("segment mode " + std::to_string(mode));
    TempDir dir;
    const std::string record = dir.File("rec.ts"), tpl = dir.File("cam.ts"),
                      playlist = dir.File("live.m3u8");
    CallbackSink sink;
    {
        TsWriter w(TsWriter::ClockDrive::kCaller);
        ASSERT_TRUE(w.Open(record.c_str(), tpl.c_str(), playlist.c_str(), "/hls/cam", "192.0.2.7",
                           nullptr, nullptr, 0));
        ASSERT_TRUE(w.SetSegmentMode(mode));
        ASSERT_TRUE(w.InstallCallback(&CallbackSink::Receive, &sink));
        w.EnableSummary();
        ASSERT_TRUE(w.SetSegmentDuration(1000));

        // Three passes over the clips; a tick whenever the media time passes
        // the next 30 ms of the clock, counted from the first frame.
        constexpr int kPasses = 3;
        size_t v = 0, a = 0;
        uint32_t ticks = 0;
        const size_t videoTotal = video.size() * kPasses;
        const size_t audioTotal = size_t(kPasses * clipSeconds / audioStep);
        while (v < videoTotal || a < audioTotal) {
            const double vt = v < videoTotal ? v * videoStep : 1e9;
            const double at = a < audioTotal ? a * audioStep : 1e9;
            const double next = vt <= at ? vt : at;
            if (v + a > 0) {
                while ((ticks + 1) * 0.03 <= next) {
                    w.Tick();
                    ++ticks;
                }
            }
            if (vt <= at) {
                const Frame& f = video[v % video.size()];
                ASSERT_TRUE(w.WriteVideo(10.0 + vt, f.bytes.data(), uint32_t(f.bytes.size()),
                                         f.key ? 1 : 0, 0.0));
                ++v;
            } else {
                const Frame& f = audio[a % audio.size()];
                ASSERT_TRUE(w.WriteAudio(10.0 + at, f.bytes.data(), uint32_t(f.bytes.size()), 0.02));
                ++a;
            }
        }
        ASSERT_TRUE(w.Finish());
    }
    const std::vector<Bytes>& blocks = sink.blocks;

    EXPECT_EQ(Of(ReadFile(record)), (Digest{639576, 0xE2AB8F991CCB3874ull})) << "recording";
    EXPECT_EQ(blocks.size(), 862u);
    EXPECT_EQ(OfBlocks(blocks), (Digest{639388, 0xE06EE0AAE941CEC5ull})) << "callback";
    if (mode == 0) continue;  // its segments: key_frame_segments_test.cpp
    // The end of the stream lists the last segment with the one before it and
    // closes the list (#EXT-X-ENDLIST): sequence 11, cam11 and cam12. Until
    // then the run left cam10 and cam11 listed, 146 bytes {146,
    // 0xBA797CA3C87CA81Bull}.
    EXPECT_EQ(Of(ReadFile(playlist)), (Digest{162, 0x2DBE8113A37D41D6ull})) << "playlist";
    // Segments stay on disk for three segment durations after they leave
    // the playlist: 7 and 8 are still there (before, the cut closing c
    // removed c - 3, leaving 9 to 12).
    std::vector<int> onDisk;
    for (int n = 1; n <= 40; ++n)
        if (FileExists(dir.File("cam" + std::to_string(n) + ".ts"))) onDisk.push_back(n);
    ASSERT_EQ(onDisk, (std::vector<int>{7, 8, 9, 10, 11, 12}));
    const Digest segments[] = {{56024, 0x7D1964373B23C89Dull},
                               {56024, 0xC69A59F538DCBCFFull},
                               {53204, 0xAE261574AEB41CDBull},
                               {52076, 0xCBEA351173B154B1ull},
                               {55836, 0x8825A0B1E412DF72ull},
                               {40044, 0x8EFF5D045A505AA4ull}};
    for (size_t i = 0; i < onDisk.size(); ++i) {
        const Bytes b = ReadFile(dir.File("cam" + std::to_string(onDisk[i]) + ".ts"));
        EXPECT_EQ(Of(b), segments[i]) << "segment " << onDisk[i];
    }
    }
}

// The start of a cut in streams whose key frames are followed, in file
// order, by pictures presented before them: MPEG-2 open GOPs (an I picture,
// then the B pictures that lead it) and H.265 CRA pictures with their RASL
// pictures. Every start time between two key frames is tried.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "read/ts_reader.h"
#include "support/test_support.h"
#include "support/ts_builder.h"
#include "ts188.h"

namespace {

using namespace tsbuild;
using ts188test::TempDir;

constexpr uint8_t kMpeg2 = 0x02;
constexpr uint8_t kH265 = 0x24;
constexpr int kGop = 6;

enum class Picture { kKey, kP, kB };

// MPEG-2: a sequence header before each I picture, then the picture header
// (temporal_reference, picture_coding_type 1/2/3).
Bytes Mpeg2Picture(Picture p, int reference) {
    Bytes out;
    if (p == Picture::kKey) out = {0x00, 0x00, 0x01, 0xB3, 0x16, 0x00, 0xF0, 0x15};
    const uint8_t type = p == Picture::kKey ? 1 : p == Picture::kP ? 2 : 3;
    const Bytes header = {0x00,
                          0x00,
                          0x01,
                          0x00,
                          static_cast<uint8_t>(reference >> 2),
                          static_cast<uint8_t>(((reference & 3) << 6) | (type << 3)),
                          0xFF,
                          0xF8};
    return Concat({out, header, Filler(300, static_cast<uint8_t>(reference))});
}

// H.265: delimiter, parameter sets and a CRA slice for a key picture; a
// RASL picture for the leading B pictures; a trailing picture otherwise.
Bytes H265Picture(Picture p, bool leading) {
    Bytes out = {0x00, 0x00, 0x00, 0x01, 0x46, 0x01, 0x50};
    if (p == Picture::kKey) {
        for (uint8_t type : {32, 33, 34})
            out = Concat({out, {0x00, 0x00, 0x00, 0x01, static_cast<uint8_t>(type << 1), 0x01, 0x0C}});
    }
    const uint8_t type = p == Picture::kKey ? 21 : leading ? 8 : 1;  // CRA, RASL_N, TRAIL_R
    return Concat({out, {0x00, 0x00, 0x01, static_cast<uint8_t>(type << 1), 0x01, 0xAF},
                   Filler(300, type)});
}

struct Fixture {
    TsBuilder ts;
    std::vector<int> shown;  // display number of each entry, in file order
    int frames = 0;          // display numbers 0 .. frames-1
};

// GOPs of six pictures in decoding order, each key picture after a table
// group: I0 P3 B1 B2 | I6 B4 B5 P9 B7 B8 | I12 B10 B11 P15 B13 B14 | ...
// B4 and B5 follow I6 in the file but are shown before it and refer to P3.
Fixture OpenGops(uint8_t streamType, int gops) {
    Fixture f;
    const Streams streams = {{streamType, kVideoPid}};
    auto picture = [&](Picture p, int shown, bool leading) {
        const Bytes es = streamType == kMpeg2 ? Mpeg2Picture(p, shown % kGop)
                                              : H265Picture(p, leading);
        f.ts.Video(Ticks(shown), es);
        f.shown.push_back(shown);
    };
    f.ts.Null();
    for (int g = 0; g < gops * kGop; g += kGop) {
        f.ts.Group(streams);
        picture(Picture::kKey, g, false);
        if (g > 0) {
            picture(Picture::kB, g - 2, true);
            picture(Picture::kB, g - 1, true);
        }
        picture(Picture::kP, g + 3, false);
        picture(Picture::kB, g + 1, false);
        picture(Picture::kB, g + 2, false);
    }
    // The last GOP's trailing pictures close the stream.
    const int last = gops * kGop;
    picture(Picture::kP, last, false);
    picture(Picture::kB, last - 2, false);
    picture(Picture::kB, last - 1, false);
    f.frames = last + 1;
    return f;
}

double T(int frame) { return VideoTime(frame); }
int Pid(const Bytes& out, size_t packet) {
    return ((out[packet * kPacket + 1] & 0x1F) << 8) | out[packet * kPacket + 2];
}

struct Entry {
    double time;
    bool key;
};

std::vector<Entry> VideoEntries(const std::string& path) {
    ts188::TsReader reader;
    std::vector<Entry> entries;
    if (reader.Open(path.c_str(), 1) < 0) return entries;
    for (uint32_t i = 0; i < reader.VideoCount(); ++i) {
        const auto e = reader.VideoEntry(i);
        entries.push_back({e->time, e->key != 0});
    }
    return entries;
}

// Each cut starts with the PAT, the PMT and the key picture presented last
// at or before the start, and holds every picture presented in [start, end).
void ExpectEveryStartCuts(const Fixture& f) {
    TempDir dir;
    const std::string src = dir.File("src.ts"), dst = dir.File("dst.ts");
    f.ts.Write(src);
    for (int i = 0; i + 4 < f.frames; ++i) {
        for (double start : {T(i), (T(i) + T(i + 1)) / 2}) {
            const double end = start + (T(4) - T(0));
            SCOPED_TRACE(testing::Message() << "start " << start << " (frame " << i << ")");
            void* h = nullptr;
            ASSERT_EQ(TsEditCreate(src.c_str(), dst.c_str(), &h), 0);
            ASSERT_EQ(TsEditSetInterval(h, start, end, 0, 0), 0);
            EXPECT_EQ(TsEditTransform(h), 0);
            ASSERT_EQ(TsEditDestroy(h), 0);
            const Bytes out = ts188test::ReadFile(dst);
            ASSERT_GE(out.size(), 3 * kPacket);
            EXPECT_EQ(Pid(out, 0), 0);
            EXPECT_EQ(Pid(out, 1), kPmtPid);
            const std::vector<Entry> cut = VideoEntries(dst);
            ASSERT_FALSE(cut.empty());
            EXPECT_TRUE(cut.front().key);
            EXPECT_EQ(cut.front().time, T(i / kGop * kGop));
            std::set<double> times;
            for (const Entry& e : cut) times.insert(e.time);
            for (int shown = 0; shown < f.frames; ++shown) {
                if (T(shown) >= start && T(shown) < end) {
                    EXPECT_EQ(times.count(T(shown)), 1u) << "picture " << shown << " missing";
                }
            }
        }
    }
}

TEST(CutOpenGop, Mpeg2IPictureFollowedByEarlierBPictures) {
    const Fixture f = OpenGops(kMpeg2, 4);
    // The fixture is what it claims: a key picture followed by earlier ones.
    ASSERT_EQ(f.shown[4], 6);
    ASSERT_EQ(f.shown[5], 4);
    ExpectEveryStartCuts(f);
}

TEST(CutOpenGop, H265CraWithRaslPictures) { ExpectEveryStartCuts(OpenGops(kH265, 4)); }

}  // namespace

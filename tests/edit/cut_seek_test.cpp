// The cut by seeking (the parts of the file around the interval indexed)
// against the cut from the index of the whole file: byte for byte the same
// on every layout, and the whole index where the times jump back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edit/ts_editor.h"
#include "support/test_support.h"
#include "support/ts_builder.h"

namespace {

using namespace tsbuild;
using ts188::TsEditor;
using ts188test::ReadFile;
using ts188test::TempDir;

struct Recording {
    const char* name;
    Bytes bytes;
    double duration;
    bool seeks;  // whether the seek is expected to take parts only
};

struct Shape {
    int frames = 3000;  // 25 a second
    int gop = 25;
    bool reordered = false;     // I P B B in file order
    int audioAhead = 0;         // audio frames before the first video frame
    int timedEvery = 1;         // a PTS on every n-th video frame only
    bool clockAfterKey = false; // the group's clock after the key frame's first packet
    size_t frameBytes = 2500;
};

// A long recording as muxers write it: a group (PAT, PMT, PCR) before each
// key frame, audio interleaved with the video.
Bytes Build(const Shape& s) {
    TsBuilder ts;
    const Streams streams = DefaultStreams();
    for (int i = 0; i < s.audioAhead; ++i) {
        if (i % s.gop == 0) ts.Group(streams);
        ts.Audio(i);
    }
    const int ahead = s.audioAhead;
    auto frame = [&](int shown, bool key, int n) {
        const bool timed = n % s.timedEvery == 0;
        const Bytes pes = Concat({timed ? PesHeader(0xE0, Ticks(shown + ahead))
                                        : PesHeader(0xE0, std::nullopt),
                                  AccessUnit(key, s.frameBytes + static_cast<size_t>(n % 7) * 40)});
        const Bytes packets = PesPackets(kVideoPid, pes, ts.Continuity(kVideoPid));
        if (key && s.clockAfterKey) {
            ts.Tables(streams);
            ts.Add(Bytes(packets.begin(), packets.begin() + kPacket));
            ts.Pcr();
            ts.Add(Bytes(packets.begin() + kPacket, packets.end()));
        } else {
            if (key) ts.Group(streams);
            ts.Add(packets);
        }
    };
    for (int n = 0; n < s.frames; ++n) {
        int shown = n;
        if (s.reordered && n % s.gop != 0) {
            // Within each GOP: P3 B1 B2 P6 B4 B5 ...
            const int in = n % s.gop, base = n - in;
            const int step = (in - 1) % 3;
            shown = base + (step == 0 ? in + 2 : in - 1);
            if (shown >= base + s.gop) shown = n;
        }
        ts.Audio(n + ahead);
        frame(shown, n % s.gop == 0, n);
    }
    return ts.bytes;
}

Bytes Joined() {
    Shape s;
    s.frames = 1500;
    const Bytes one = Build(s);
    return Concat({one, one});
}

struct Result {
    long created = -1, transformed = -1;
    Bytes out;
    bool seeks = false;
};

Result Cut(const std::string& src, const std::string& dst, TsEditor::Indexing how, double start,
           double end) {
    Result r;
    TsEditor editor(how);
    r.created = editor.Create(src.c_str(), dst.c_str());
    if (r.created != 0) return r;
    editor.SetInterval(start, end);
    r.seeks = editor.Seeks();
    r.transformed = editor.Transform();
    editor.Release();
    r.out = ReadFile(dst);
    return r;
}

TEST(CutSeek, SameBytesAsTheWholeIndex) {
    std::vector<Recording> recordings;
    recordings.push_back({"plain", Build(Shape{}), 120.0, true});
    {
        Shape s;
        s.reordered = true;
        recordings.push_back({"reordered", Build(s), 120.0, true});
    }
    {
        Shape s;
        s.audioAhead = 250;
        recordings.push_back({"audio 10 s ahead", Build(s), 120.0, true});
    }
    {
        Shape s;
        s.timedEvery = 5;
        recordings.push_back({"PTS on every fifth frame", Build(s), 120.0, true});
    }
    {
        Shape s;
        s.clockAfterKey = true;
        s.gop = 50;
        recordings.push_back({"clock after the key frame", Build(s), 120.0, true});
    }
    {
        Shape s;
        s.frames = 150;
        recordings.push_back({"short", Build(s), 6.0, false});
    }
    {
        Shape s;
        s.frames = 1000;
        recordings.push_back({"192-byte packets", Prefixed(Build(s)), 40.0, true});
    }
    // Joined from two pieces: the times start again; whole index, refused.
    recordings.push_back({"joined", Joined(), 60.0, false});

    TempDir dir;
    for (const Recording& rec : recordings) {
        SCOPED_TRACE(rec.name);
        const std::string src = dir.File("src.ts");
        WriteFile(src, rec.bytes);
        const double first = 1.0;  // Ticks(0)
        int seeks = 0, cuts = 0;
        for (int k = 0; k < 12; ++k) {
            for (double length : {0.3, 3.0, 30.0}) {
                const double start = first - 0.5 + rec.duration * k / 11.0 + 0.013 * k;
                const double end = start + length;
                SCOPED_TRACE(testing::Message() << start << " to " << end);
                const Result seek = Cut(src, dir.File("seek.ts"), TsEditor::Indexing::kSeek, start, end);
                const Result whole =
                    Cut(src, dir.File("whole.ts"), TsEditor::Indexing::kWhole, start, end);
                ASSERT_EQ(seek.created, 0);
                ASSERT_EQ(whole.created, 0);
                EXPECT_EQ(seek.transformed, whole.transformed);
                EXPECT_EQ(seek.out.size() / kPacket, whole.out.size() / kPacket);
                EXPECT_TRUE(seek.out == whole.out);
                seeks += seek.seeks ? 1 : 0;
                cuts += whole.transformed == 0 ? 1 : 0;
            }
        }
        // The long ones were cut from parts; the joined one was refused.
        if (rec.seeks) {
            EXPECT_EQ(seeks, 36);
        }
        if (std::string(rec.name) == "joined") {
            EXPECT_EQ(seeks, 0);
            EXPECT_EQ(cuts, 0);
        } else {
            EXPECT_GT(cuts, 24);
        }
    }
}

}  // namespace

// The interval cut on layouts other than our muxer's: the clock on a
// stream's PID, audio without video before the start, reordered frames,
// times that jump back, 192-byte packets.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "read/ts_reader.h"
#include "support/test_support.h"
#include "support/ts_builder.h"
#include "ts188.h"

namespace {

using namespace tsbuild;
using ts188test::ReadFile;
using ts188test::TempDir;

double T(int frame) { return VideoTime(frame); }
// Audio(frame) is 10 ms after its video.
double A(int frame) { return TimeOf(Ticks(frame) + 900); }

struct Cut {
    long transformed = -1;
    Bytes out;
};

Cut RunCut(const Bytes& source, double start, double end) {
    TempDir dir;
    const std::string src = dir.File("src.ts"), dst = dir.File("dst.ts");
    WriteFile(src, source);
    Cut r;
    void* h = nullptr;
    EXPECT_EQ(TsEditCreate(src.c_str(), dst.c_str(), &h), 0);
    if (!h) return r;
    EXPECT_EQ(TsEditSetInterval(h, start, end, 0.0, 0.0), 0);
    r.transformed = TsEditTransform(h);
    EXPECT_EQ(TsEditDestroy(h), 0);
    r.out = ReadFile(dst);
    return r;
}

struct Case {
    const char* name;
    double start, end;
    size_t from, to;  // packets of the source expected
};

void ExpectCuts(const TsBuilder& ts, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Cut r = RunCut(ts.bytes, c.start, c.end);
        EXPECT_EQ(r.transformed, 0);
        EXPECT_EQ(r.out.size() / kPacket, c.to - c.from);
        EXPECT_TRUE(r.out == ts.Slice(c.from, c.to));
    }
}

// The PCR field of an adaptation field: PCR_flag, a zero PCR.
const Bytes kPcrField = {0x10, 0, 0, 0, 0, 0, 0};

// As other muxers write it: PAT, PMT, then the key frame's first packet
// carrying the PCR on the video PID.
TEST(CutStart, ClockOnTheVideoPid) {
    const Streams streams = {{0x1B, kVideoPid}};
    TsBuilder ts;
    std::map<int, size_t> group, video;
    auto frame = [&](int i, bool key, bool pcr) {
        video[i] = ts.Pes(kVideoPid, Concat({PesHeader(0xE0, Ticks(i)), AccessUnit(key)}),
                          pcr ? kPcrField : Bytes{});
    };
    ts.Null();
    group[0] = ts.Tables(streams, kVideoPid);
    frame(0, true, true);
    frame(1, false, false);
    group[2] = ts.Tables(streams, kVideoPid);
    frame(2, true, true);
    frame(3, false, false);
    // The PCR only comes after the key frame: this group has no clock.
    group[4] = ts.Tables(streams, kVideoPid);
    frame(4, true, false);
    frame(5, false, true);
    // A clock packet of its own on the video PID between PMT and key frame.
    group[6] = ts.Tables(streams, kVideoPid);
    ts.Pcr(kVideoPid);
    frame(6, true, false);
    frame(7, false, false);
    frame(8, false, false);
    ExpectCuts(ts, {
                       {"key frame carries the clock", T(2), T(3), group[2], video[3]},
                       {"first group", T(0), T(1), group[0], video[1]},
                       {"clock packet before the key frame", T(6), T(8), group[6], video[8]},
                   });
    // Back to the group before, whose frames 2 and 3 are left out.
    const Cut r = RunCut(ts.bytes, T(4), T(5));
    EXPECT_EQ(r.transformed, 0);
    EXPECT_TRUE(r.out == Concat({ts.Slice(group[2], group[2] + 2), ts.Slice(group[4], video[5])}));
}

// Two recordings joined, the second with a new map version that moves the
// streams and the clock to new PIDs: before the join, the clock is looked
// for on the PID that the map in force there names.
TEST(CutStart, ClockPidOfTheMapInForce) {
    constexpr uint16_t kNewVideoPid = 0x0200;
    const Streams first = {{0x1B, kVideoPid}};
    const Streams second = {{0x1B, kNewVideoPid}};
    TsBuilder ts;
    std::map<int, size_t> group, video;
    auto frame = [&](int i, bool key, uint16_t pid) {
        video[i] = ts.Pes(pid, Concat({PesHeader(0xE0, Ticks(i)), AccessUnit(key)}),
                          key ? kPcrField : Bytes{});
    };
    ts.Null();
    for (int i = 0; i < 6; ++i) {
        if (i % 2 == 0) group[i] = ts.Tables(first, kVideoPid);
        frame(i, i % 2 == 0, kVideoPid);
    }
    for (int i = 6; i < 10; ++i) {
        if (i % 2 == 0) {
            group[i] = ts.Pat();
            ts.Pmt(second, kNewVideoPid, kPmtPid, 1);
        }
        frame(i, i % 2 == 0, kNewVideoPid);
    }
    ExpectCuts(ts, {
                       {"before the join", T(2), T(3), group[2], video[3]},
                       {"across the join", T(4), T(7), group[4], video[7]},
                       {"after the join", T(8), T(9), group[8], video[9]},
                   });
}

// Tables on a timer rather than before each key frame (as GStreamer writes
// them): the group before a key frame also holds the start of an earlier
// frame, with the clock on the video PID. The cut leaves the video's packets
// before the key frame out, so that it starts with the tables and the key
// frame; the audio in between stays.
TEST(CutStart, AnEarlierFrameInTheGroupIsLeftOut) {
    const Streams streams = DefaultStreams();
    TsBuilder ts;
    std::map<int, size_t> video;
    auto frame = [&](int i, bool key, bool pcr) {
        video[i] = ts.Pes(kVideoPid, Concat({PesHeader(0xE0, Ticks(i)), AccessUnit(key, 400)}),
                          pcr ? kPcrField : Bytes{});
    };
    ts.Null();
    const size_t first = ts.Tables(streams, kVideoPid);
    frame(0, true, true);
    frame(1, false, false);
    const size_t timer = ts.Tables(streams, kVideoPid);
    frame(2, false, true);  // its start follows the tables, with the clock
    const size_t audio = ts.Audio(2);
    frame(3, true, false);
    frame(4, false, true);
    const size_t end = ts.Audio(4);
    frame(5, false, false);

    const Cut r = RunCut(ts.bytes, T(3), T(5));
    EXPECT_EQ(r.transformed, 0);
    const Bytes expected =
        Concat({ts.Slice(timer, timer + 2), ts.Slice(audio, video[3]), ts.Slice(video[3], end + 1)});
    EXPECT_EQ(r.out.size() / kPacket, expected.size() / kPacket);
    EXPECT_TRUE(r.out == expected);
    // A group whose first frame is the key frame is copied whole; no audio
    // is presented before the end, so the video's end ends the copy.
    ExpectCuts(ts, {{"tables right before the key frame", T(0), T(1), first, video[1]}});
}

// The clock on a PID of its own (as our muxer and others write it), tables
// on a timer: what lies between the group and the key frame, and where the
// group's clock packet may stand.
TEST(CutStart, ClockOnItsOwnPid) {
    const Streams streams = DefaultStreams();
    auto pes = [](TsBuilder& ts, int i, bool key) {
        return PesPackets(kVideoPid, Concat({PesHeader(0xE0, Ticks(i)), AccessUnit(key, 600)}),
                          ts.Continuity(kVideoPid));
    };
    struct Expect {
        const char* name;
        TsBuilder ts;
        Bytes cut;
    };
    std::vector<Expect> cases;
    {
        // The group interrupts frame 1, whose end follows it: left out.
        Expect c{"end of an earlier frame after the group", {}, {}};
        c.ts.Null();
        c.ts.Group(streams);
        c.ts.Frame(0, true);
        const Bytes one = pes(c.ts, 1, false);
        c.ts.Add(Bytes(one.begin(), one.begin() + 2 * kPacket));
        const size_t group = c.ts.Group(streams);
        c.ts.Add(Bytes(one.begin() + 2 * kPacket, one.end()));
        const size_t audio = c.ts.Audio(1);
        c.ts.Frame(2, true);
        const size_t end = c.ts.Frame(3, false);
        c.ts.Frame(4, false);
        c.cut = Concat({c.ts.Slice(group, group + 3), c.ts.Slice(audio, end)});
        cases.push_back(std::move(c));
    }
    {
        // The clock packet right after the key frame's first packet belongs
        // to the group before it: not the group of frame 0.
        Expect c{"clock after the key frame's first packet", {}, {}};
        c.ts.Null();
        c.ts.Group(streams);
        c.ts.Frame(0, true);
        c.ts.Frame(1, false);
        const size_t group = c.ts.Tables(streams);
        const Bytes key = pes(c.ts, 2, true);
        c.ts.Add(Bytes(key.begin(), key.begin() + kPacket));
        c.ts.Pcr();
        c.ts.Add(Bytes(key.begin() + kPacket, key.end()));
        const size_t end = c.ts.Frame(3, false);
        c.ts.Frame(4, false);
        c.cut = c.ts.Slice(group, end);
        cases.push_back(std::move(c));
    }
    for (uint16_t pcrPid : {kNullPid, kPcrPid}) {
        // No clock: none named (0x1FFF), or none on the PID named. The PAT and
        // PMT before the key frame are the group, not the file's start.
        Expect c{pcrPid == kNullPid ? "no PCR PID" : "no PCR on the PCR PID", {}, {}};
        c.ts.Null();
        c.ts.Tables(streams, pcrPid);
        c.ts.Frame(0, true);
        c.ts.Frame(1, false);
        const size_t group = c.ts.Tables(streams, pcrPid);
        c.ts.Frame(2, true);
        const size_t end = c.ts.Frame(3, false);
        c.ts.Frame(4, false);
        c.cut = c.ts.Slice(group, end);
        cases.push_back(std::move(c));
    }
    for (const Expect& c : cases) {
        SCOPED_TRACE(c.name);
        const Cut r = RunCut(c.ts.bytes, T(2), T(3));
        EXPECT_EQ(r.transformed, 0);
        EXPECT_EQ(r.out.size() / kPacket, c.cut.size() / kPacket);
        EXPECT_TRUE(r.out == c.cut);
    }
}

// Bytes that belong to no packet inside the copied stretch and between a
// key frame and its group: the copy resynchronises and leaves them out.
TEST(CutDamage, GarbageBetweenPacketsIsLeftOut) {
    TsBuilder ts;
    ts.Null();
    ts.Group();
    ts.Audio(0);
    ts.Frame(0, true);
    const size_t group = ts.Group();
    const size_t audio = ts.Audio(1);
    ts.Frame(1, true);
    ts.Audio(2);
    ts.Frame(2, false);
    const size_t end = ts.Frame(3, false);
    ts.Frame(4, false);
    // Sync bytes inside, but none that two more confirm.
    const Bytes garbage = {0x00, 0x47, 0x13, 0x47, 0x99, 0x47, 0x01};
    auto at = [&](size_t packet) { return ts.bytes.begin() + static_cast<long>(packet * kPacket); };
    Bytes damaged(ts.bytes.begin(), at(audio));
    damaged.insert(damaged.end(), garbage.begin(), garbage.end());
    damaged.insert(damaged.end(), at(audio), at(audio + 3));
    damaged.insert(damaged.end(), garbage.begin(), garbage.end());
    damaged.insert(damaged.end(), at(audio + 3), ts.bytes.end());
    const Cut r = RunCut(damaged, T(1), T(3));
    EXPECT_EQ(r.transformed, 0);
    EXPECT_EQ(r.out.size() / kPacket, end - group);
    EXPECT_TRUE(r.out == ts.Slice(group, end));
}

TEST(CutStart, AudioWhereNoKeyFrameComesAtOrBeforeTheStart) {
    const Streams audioOnly = {{0x0F, kAudioPid}};
    TsBuilder only;
    std::map<int, size_t> g, a;
    only.Null();  // a cut from offset 0 would take it
    g[0] = only.Group(audioOnly);
    a[0] = only.Audio(0);
    a[1] = only.Audio(1);
    g[2] = only.Group(audioOnly);
    a[2] = only.Audio(2);
    a[3] = only.Audio(3);
    g[4] = only.Group(audioOnly);
    a[4] = only.Audio(4);
    a[5] = only.Audio(5);
    ExpectCuts(only, {
                         {"audio only: at an audio PES", A(2), A(4), g[2], a[4]},
                         {"audio only: between PES", (A(2) + A(3)) / 2, A(5), g[2], a[5]},
                         {"audio only: before the first PES", 0.0, A(1), g[0], a[1]},
                     });

    // Audio runs ahead of the first video key frame.
    TsBuilder mixed;
    std::map<int, size_t> mg, ma, mv;
    mixed.Null();
    mg[0] = mixed.Group();
    ma[0] = mixed.Audio(0);
    ma[1] = mixed.Audio(1);
    mg[2] = mixed.Group();
    ma[2] = mixed.Audio(2);
    mv[2] = mixed.Frame(2, true);
    ma[3] = mixed.Audio(3);
    mv[3] = mixed.Frame(3, false);
    mg[4] = mixed.Group();
    ma[4] = mixed.Audio(4);
    mv[4] = mixed.Frame(4, false);
    ExpectCuts(mixed, {
                          {"before the first key frame", A(1), T(3), mg[0], mv[3]},
                          {"at the first key frame", T(2), T(4), mg[2], mv[4]},
                          {"after it: the key frame, not the audio", T(3), T(4), mg[2], mv[4]},
                      });
}

// Audio without video at the start of a file (an encoder starting up) and
// at its end: each stream's end is searched in its own index, and a stream
// with no frame inside the interval adds nothing to the end.
TEST(CutEnd, AudioOnlyStretches) {
    TsBuilder ts;
    std::map<int, size_t> g, a, v;
    ts.Null();
    for (int i = 0; i < 30; ++i) {
        if (i % 10 == 0) g[i] = ts.Group();
        a[i] = ts.Audio(i);
        if (i >= 10 && i < 20) v[i] = ts.Frame(i, i % 10 == 0);
    }
    ExpectCuts(ts, {
                       // Video from frame 10 on: its first entry ends nothing.
                       {"before the video", A(2), A(5), g[0], a[5]},
                       {"into the video", A(5), T(12), g[0], v[12]},
                       {"video and audio", T(10), T(12), g[10], v[12]},
                       // After the video: its last entry lies before the
                       // start and adds nothing; audio starts the cut.
                       {"after the video", A(22), A(25), g[20], a[25]},
                       {"out of the video", T(18), A(22), g[10], a[22]},
                   });
}

// An interval in which neither stream presents a frame is no cut: E_FAIL
// and nothing written.
TEST(CutEnd, NoFrameInsideTheIntervalIsRefused) {
    TsBuilder ts;
    ts.Null();
    for (int i = 0; i < 10; ++i) {
        if (i % 5 == 0) ts.Group();
        ts.Audio(i);
        ts.Frame(i, i % 5 == 0);
    }
    for (auto [start, end] : {std::pair{T(7), T(6) + 0.001}, std::pair{T(8), T(2)},
                              std::pair{A(4) + 0.001, T(5)}, std::pair{50.0, 60.0},
                              std::pair{0.0, T(0)}}) {
        SCOPED_TRACE(testing::Message() << start << " to " << end);
        const Cut r = RunCut(ts.bytes, start, end);
        EXPECT_EQ(r.transformed, E_FAIL);
        EXPECT_TRUE(r.out.empty());
    }
}

// A PTS on every fifth frame only: the frames between are grouped with the
// timed frame before them, and the times don't fall back.
TEST(CutTimes, FramesWithoutPtsGoWithThePreviousTimedFrame) {
    TsBuilder ts;
    std::map<int, size_t> g, v;
    ts.Null();
    for (int i = 0; i < 20; ++i) {
        if (i % 5 == 0) g[i] = ts.Group({{0x1B, kVideoPid}});
        const Bytes header = i % 5 == 0 ? PesHeader(0xE0, Ticks(i)) : PesHeader(0xE0, std::nullopt);
        v[i] = ts.Pes(kVideoPid, Concat({header, AccessUnit(i % 5 == 0)}));
    }
    ExpectCuts(ts, {
                       {"at a timed frame", T(5), T(10), g[5], v[10]},
                       {"between", T(7), T(12), g[5], v[15]},
                       {"its time ends the frames after it too", T(5), T(5) + 0.001, g[5], v[10]},
                   });
}

// Frames in decoding order: I0 P3 B1 B2 P6 B4 B5 ...
struct Reordered {
    TsBuilder ts;
    size_t group = 0;
    std::vector<size_t> entry;  // packet of each entry, in file order
};

Reordered ReorderedFrames(int frames) {
    Reordered r;
    r.ts.Null();
    r.group = r.ts.Group({{0x1B, kVideoPid}});
    r.entry.push_back(r.ts.Frame(0, true));
    for (int p = 3; p < frames; p += 3) {
        for (int f : {p, p - 2, p - 1}) r.entry.push_back(r.ts.Frame(f, false));
    }
    return r;
}

TEST(CutEnd, EveryFrameBeforeTheEndTimeIsInTheCut) {
    const Reordered r = ReorderedFrames(40);
    // entries: 0:I0 1:P3 2:B1 3:B2 4:P6 5:B4 6:B5 7:P9 ...
    ExpectCuts(r.ts, {
                         // B1 and B2 follow P3 in the file
                         {"end at P3's time", T(0), T(3), r.group, r.entry[4]},
                         {"end at B4's time", T(0), T(4), r.group, r.entry[4]},
                         {"end between B4 and B5", T(0), T(4) + 0.001, r.group, r.entry[6]},
                         {"end at P6's time", T(0), T(6), r.group, r.entry[7]},
                     });
    // After the last entries: the last one's packets are in.
    ExpectCuts(r.ts, {{"end after the last", T(0), 1e6, r.group, r.ts.Packets()}});
}

// Two recordings joined: the times start again from the beginning.
TEST(CutTimes, AJumpBackFailsTheCutInsteadOfCopyingElsewhere) {
    TsBuilder ts;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 30; ++i) {
            if (i % 10 == 0) ts.Group();
            ts.Audio(i);
            ts.Frame(i, i % 10 == 0);
        }
    }
    for (auto [start, end] : {std::pair{T(12), T(15)}, std::pair{T(0), T(40)}}) {
        const Cut r = RunCut(ts.bytes, start, end);
        EXPECT_EQ(r.transformed, E_FAIL);
        EXPECT_TRUE(r.out.empty());
    }
    // The same frames once: the cut copies.
    const Cut once = RunCut(ts.Slice(0, ts.Packets() / 2), T(12), T(15));
    EXPECT_EQ(once.transformed, 0);
    EXPECT_FALSE(once.out.empty());
}

// 192-byte packets: a 4-byte prefix before each packet.
Bytes WithPrefixes(const Bytes& packets) {
    Bytes out;
    for (size_t i = 0; i < packets.size() / kPacket; ++i) {
        const uint32_t stamp = static_cast<uint32_t>(0x40000000u + 1000u * i);
        out.insert(out.end(), {static_cast<uint8_t>(stamp >> 24), static_cast<uint8_t>(stamp >> 16),
                               static_cast<uint8_t>(stamp >> 8), static_cast<uint8_t>(stamp)});
        out.insert(out.end(), packets.begin() + static_cast<long>(i * kPacket),
                   packets.begin() + static_cast<long>((i + 1) * kPacket));
    }
    return out;
}

TEST(CutStride, A192BytePacketFileIsCutIntoWhole192BytePackets) {
    TsBuilder ts;
    std::map<int, size_t> g, v;
    g[0] = ts.Group();  // the first packet: its prefix at offset 0
    ts.Audio(0);
    v[0] = ts.Frame(0, true);
    g[1] = ts.Group();
    ts.Audio(1);
    v[1] = ts.Frame(1, true);
    ts.Audio(2);
    v[2] = ts.Frame(2, false);
    ts.Audio(3);
    v[3] = ts.Frame(3, false);
    const Bytes m2ts = WithPrefixes(ts.bytes);
    {
        TempDir dir;
        const std::string src = dir.File("src.m2ts");
        WriteFile(src, m2ts);
        ts188::TsReader reader;
        ASSERT_EQ(reader.Open(src.c_str(), 1), 0);
        ASSERT_EQ(reader.PacketStride(), 192u);
    }
    const Cut r = RunCut(m2ts, T(1), T(3));
    EXPECT_EQ(r.transformed, 0);
    // From group 1's PAT with its prefix up to frame 3's prefix.
    const Bytes expected(m2ts.begin() + static_cast<long>(g[1] * 192),
                         m2ts.begin() + static_cast<long>(v[3] * 192));
    EXPECT_EQ(r.out.size(), expected.size());
    EXPECT_TRUE(r.out == expected);
    // From the first packet on, the prefix at offset 0 included, to the end.
    const Cut all = RunCut(m2ts, 0.0, 1e6);
    EXPECT_EQ(all.transformed, 0);
    EXPECT_TRUE(all.out == m2ts);
}

// Garbage in front of a 192-byte packet inside the copied stretch, shorter
// and longer than its prefix: the copy leaves the garbage out and keeps every
// packet with its own prefix.
TEST(CutStride, GarbageBeforeAPrefixedPacketKeepsItsPrefix) {
    TsBuilder ts;
    std::map<int, size_t> g, v;
    g[0] = ts.Group();
    ts.Audio(0);
    v[0] = ts.Frame(0, true);
    g[1] = ts.Group();
    const size_t audio = ts.Audio(1);
    v[1] = ts.Frame(1, true);
    ts.Audio(2);
    v[2] = ts.Frame(2, false);
    v[3] = ts.Frame(3, false);
    const Bytes m2ts = WithPrefixes(ts.bytes);
    const Bytes expected(m2ts.begin() + static_cast<long>(g[1] * 192),
                         m2ts.begin() + static_cast<long>(v[3] * 192));
    for (const size_t length : {1u, 2u, 3u, 4u, 5u, 7u}) {
        SCOPED_TRACE(std::to_string(length) + " bytes of garbage");
        const size_t where = (audio + 1) * 192;  // in front of the packet after the audio
        Bytes damaged(m2ts.begin(), m2ts.begin() + static_cast<long>(where));
        for (size_t i = 0; i < length; ++i) damaged.push_back(static_cast<uint8_t>(0xA5 + i));
        damaged.insert(damaged.end(), m2ts.begin() + static_cast<long>(where), m2ts.end());
        const Cut r = RunCut(damaged, T(1), T(3));
        EXPECT_EQ(r.transformed, 0);
        EXPECT_EQ(r.out.size(), expected.size());
        EXPECT_TRUE(r.out == expected);
    }
}

}  // namespace

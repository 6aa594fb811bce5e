// The reader on files that other muxers, cameras and damage make: lost sync
// bytes and short last packets, 192-byte packets, which streams are indexed
// and PMT changes, times across the 33-bit wrap, packets that carry nothing,
// and a scan without a thread of its own.
#include <gtest/gtest.h>

#include <functional>

#include "read/key_frame_search.h"
#include "read/parse_pes_header.h"
#include "read/ts_reader.h"
#include "support/test_support.h"
#include "support/ts_builder.h"
#include "ts188.h"

using namespace tsbuild;
using ts188::TsIndexEntry;
using ts188::TsReader;
using ts188test::Hex;
using ts188test::TempDir;

namespace {

const Bytes kIdr = Concat({Hex("00 00 00 01 09 10 00 00 01 65 88"), Filler(500, 1)});
const Bytes kSlice = Concat({Hex("00 00 00 01 09 30 00 00 01 41 9A"), Filler(400, 2)});
constexpr int64_t P = static_cast<int64_t>(kPacket);

struct Index {
    std::vector<TsIndexEntry> video, audio;
};

Index IndexOf(TsReader& r) {
    const auto copy = [](std::span<const TsIndexEntry> e) {
        return std::vector<TsIndexEntry>(e.begin(), e.end());
    };
    return {r.WithVideoIndex(copy), r.WithAudioIndex(copy)};
}

Bytes Fetch(TsReader& r, bool video, uint32_t i) {
    uint64_t size = 0;
    const long sized = video ? r.FetchVideoSample(i, nullptr, &size, nullptr, nullptr)
                             : r.FetchAudioSample(i, nullptr, &size, nullptr);
    EXPECT_EQ(sized, 0);
    Bytes out(size);
    uint64_t again = 0;
    if (video)
        EXPECT_EQ(r.FetchVideoSample(i, out.data(), &again, nullptr, nullptr), 0);
    else
        EXPECT_EQ(r.FetchAudioSample(i, out.data(), &again, nullptr), 0);
    EXPECT_EQ(again, size);
    return out;
}

std::vector<int64_t> Offsets(const std::vector<TsIndexEntry>& entries) {
    std::vector<int64_t> out;
    for (const TsIndexEntry& e : entries) out.push_back(e.offset);
    return out;
}

// Tables, then video, audio, video, audio, video; the packet numbers of the PES starts.
struct Base {
    TsBuilder f;
    std::vector<int64_t> video, audio;
    Base() {
        f.Tables();
        video.push_back(P * static_cast<int64_t>(f.Video(Pts(1.0), kIdr)));
        audio.push_back(P * static_cast<int64_t>(f.Audio(Pts(1.0), Filler(300, 3))));
        video.push_back(P * static_cast<int64_t>(f.Video(Pts(1.04), kSlice)));
        audio.push_back(P * static_cast<int64_t>(f.Audio(Pts(1.02), Filler(300, 4))));
        video.push_back(P * static_cast<int64_t>(f.Video(Pts(1.08), kSlice)));
    }
};

std::vector<int64_t> Shift(std::vector<int64_t> v, int64_t by) {
    for (int64_t& o : v) o += by;
    return v;
}

}  // namespace

// Damaged and growing files open with what can be read (before, each of
// these failed to open). Offsets stay the true file offsets.
TEST(ReaderDamage, FilesOpenWithWhatIsThere) {
    TempDir dir;
    const Base base;
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        std::vector<int64_t> video, audio;
        std::vector<Bytes> videoSamples;  // of the entries, in order
    } cases[] = {
        {"cut inside the last packet (a recording still being written)",
         [](Bytes& b) { b.resize(b.size() - 150); }, base.video, base.audio,
         // The last PES loses its cut packet: 57 bytes of it were data.
         {kIdr, kSlice, Bytes(kSlice.begin(), kSlice.end() - 57)}},
        {"50 bytes of garbage in front",
         [](Bytes& b) { b.insert(b.begin(), 50, 0x47); }, Shift(base.video, 50),
         Shift(base.audio, 50), {kIdr, kSlice, kSlice}},
        {"a capture that starts inside the first packet",
         [](Bytes& b) { b.erase(b.begin(), b.begin() + 7); }, {}, {}, {}},
        {"one sync byte flipped in the second packet of the first video PES",
         [&](Bytes& b) { b[static_cast<size_t>(base.video[0] + P)] = 0x48; }, base.video,
         base.audio,
         // The fetch ends the sample where the sync byte is missing.
         {Bytes(kIdr.begin(), kIdr.begin() + (184 - 14)), kSlice, kSlice}},
        {"a video PES start lost with its sync byte",
         [&](Bytes& b) { b[static_cast<size_t>(base.video[1])] = 0x00; },
         {base.video[0], base.video[2]}, base.audio, {kIdr, kSlice}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = base.f.bytes;
        c.change(bytes);
        WriteFile(dir.File("d.ts"), bytes);
        TsReader reader;
        ASSERT_EQ(reader.Open(dir.File("d.ts").c_str(), 1), 0);
        const Index index = IndexOf(reader);
        EXPECT_EQ(Offsets(index.video), c.video);
        EXPECT_EQ(Offsets(index.audio), c.audio);
        for (size_t i = 0; i < c.videoSamples.size() && i < index.video.size(); ++i)
            EXPECT_EQ(Fetch(reader, true, static_cast<uint32_t>(i)), c.videoSamples[i]) << i;
        EXPECT_GT(reader.PassedOverBytes(), 0u);
    }
}

// A file that grows while it is opened again and again: every open succeeds
// and the counts only grow.
TEST(ReaderDamage, GrowingFileOpensEveryTime) {
    TempDir dir;
    TsBuilder f;
    f.Tables();
    for (int i = 0; i < 60; ++i) {
        f.Frame(i, i % 10 == 0);
        f.Audio(i);
    }
    uint32_t last = 0;
    for (size_t cut = 1000; cut < f.bytes.size(); cut += 977) {
        SCOPED_TRACE(cut);
        WriteFile(dir.File("g.ts"), Bytes(f.bytes.begin(), f.bytes.begin() + static_cast<long>(cut)));
        TsReader reader;
        ASSERT_EQ(reader.Open(dir.File("g.ts").c_str(), 1), 0);
        EXPECT_GE(reader.VideoCount(), last);
        last = reader.VideoCount();
    }
    EXPECT_GE(last, 55u);
}

// 192-byte packets (a 4-byte prefix before each): recognised at open, read
// with that stride; offsets name the 188-byte packet.
TEST(ReaderPrefixedPackets, IndexAndSamplesAsWithout) {
    TempDir dir;
    const Base base;
    WriteFile(dir.File("p.m2ts"), Prefixed(base.f.bytes));
    base.f.Write(dir.File("p.ts"));
    TsReader plain, prefixed;
    ASSERT_EQ(plain.Open(dir.File("p.ts").c_str(), 1), 0);
    ASSERT_EQ(prefixed.Open(dir.File("p.m2ts").c_str(), 1), 0);
    EXPECT_EQ(plain.PacketStride(), 188u);
    EXPECT_EQ(prefixed.PacketStride(), 192u);
    const Index a = IndexOf(plain), b = IndexOf(prefixed);
    ASSERT_EQ(a.video.size(), 3u);
    ASSERT_EQ(b.video.size(), a.video.size());
    ASSERT_EQ(b.audio.size(), a.audio.size());
    for (size_t i = 0; i < a.video.size(); ++i) {
        EXPECT_EQ(b.video[i].offset, 4 + a.video[i].offset / P * 192);
        EXPECT_EQ(b.video[i].time, a.video[i].time);
        EXPECT_EQ(b.video[i].key, a.video[i].key);
        EXPECT_EQ(Fetch(prefixed, true, static_cast<uint32_t>(i)), Fetch(plain, true, static_cast<uint32_t>(i)));
    }
    for (size_t i = 0; i < a.audio.size(); ++i)
        EXPECT_EQ(Fetch(prefixed, false, static_cast<uint32_t>(i)), Fetch(plain, false, static_cast<uint32_t>(i)));
    EXPECT_EQ(prefixed.PassedOverBytes(), 0u);
    // The packet at an entry's offset is the PES start.
    bool start = false;
    ASSERT_TRUE(prefixed.WithPacketAt(b.video[1].offset,
                                      [&](const ts188::PacketView& p) { start = p.UnitStart(); }));
    EXPECT_TRUE(start);
}

// Which streams: the first program, its first video and first audio stream;
// a PMT with a new version replaces them. Each entry reads its own PID.
TEST(ReaderStreams, ChosenStreamsAndPmtVersions) {
    TempDir dir;
    constexpr uint16_t kOtherVideo = 0x0201, kOtherAudio = 0x0202;
    struct Case {
        const char* name;
        std::function<void(TsBuilder&)> build;
        std::vector<uint32_t> videoPids, audioPids;  // of the entries, in order
    } cases[] = {
        {"two audio streams: the first in loop order (before, the last)",
         [&](TsBuilder& f) {
             f.Tables({{0x0F, kAudioPid}, {0x1B, kVideoPid}, {0x03, kOtherAudio}});
             f.Audio(Pts(1.0), Filler(100), kOtherAudio);
             f.Audio(Pts(1.0), Filler(100));
             f.Video(Pts(1.0), kIdr);
             f.Audio(Pts(1.1), Filler(100), kOtherAudio);
         },
         {kVideoPid}, {kAudioPid}},
        {"two video streams: the first",
         [&](TsBuilder& f) {
             f.Tables({{0x02, kOtherVideo}, {0x1B, kVideoPid}});
             f.Video(Pts(1.0), kIdr);
             f.Video(Pts(1.0), kIdr, kOtherVideo);
         },
         {kOtherVideo}, {}},
        {"a new version moves both PIDs",
         [&](TsBuilder& f) {
             f.Tables();
             f.Video(Pts(1.0), kIdr);
             f.Audio(Pts(1.0), Filler(100));
             f.Pmt({{0x1B, kOtherVideo}, {0x0F, kOtherAudio}}, kPcrPid, kPmtPid, 1);
             f.Video(Pts(1.04), kSlice);  // the old PIDs are no longer indexed
             f.Audio(Pts(1.02), Filler(100));
             f.Video(Pts(1.04), kSlice, kOtherVideo);
             f.Audio(Pts(1.02), Filler(100), kOtherAudio);
         },
         {kVideoPid, kOtherVideo}, {kAudioPid, kOtherAudio}},
        {"the same version again changes nothing",
         [&](TsBuilder& f) {
             f.Tables();
             f.Video(Pts(1.0), kIdr);
             f.Pmt({{0x1B, kOtherVideo}}, kPcrPid, kPmtPid, 0);
             f.Video(Pts(1.04), kSlice);
             f.Video(Pts(1.04), kSlice, kOtherVideo);
         },
         {kVideoPid, kVideoPid}, {}},
        {"a new version without audio ends its indexing",
         [&](TsBuilder& f) {
             f.Tables();
             f.Audio(Pts(1.0), Filler(100));
             f.Pmt({{0x1B, kVideoPid}}, kPcrPid, kPmtPid, 3);
             f.Audio(Pts(1.02), Filler(100));
             f.Video(Pts(1.0), kIdr);
         },
         {kVideoPid}, {kAudioPid}},
        {"a PMT of another program on the same PID is passed over",
         [&](TsBuilder& f) {
             f.Pat();
             Bytes other = PmtPacket(kPmtPid, kPcrPid, {{0x1B, kOtherVideo}});
             other[5 + 4] = 0x09;  // program_number 9
             f.Add(other);
             f.Pmt();
             f.Video(Pts(1.0), kIdr, kOtherVideo);
             f.Video(Pts(1.0), kIdr);
         },
         {kVideoPid}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TsBuilder f;
        c.build(f);
        f.Write(dir.File("s.ts"));
        TsReader reader;
        ASSERT_EQ(reader.Open(dir.File("s.ts").c_str(), 1), 0);
        const Index index = IndexOf(reader);
        std::vector<uint32_t> video, audio;
        for (const TsIndexEntry& e : index.video) video.push_back(e.pid);
        for (const TsIndexEntry& e : index.audio) audio.push_back(e.pid);
        EXPECT_EQ(video, c.videoPids);
        EXPECT_EQ(audio, c.audioPids);
    }
}

// After a PMT moves the video PID, earlier samples still read their own PID
// and end at that PMT (before, they were read on the new PID, and the last
// one of the old PID read on to the end of the file).
TEST(ReaderStreams, SamplesReadTheirOwnPid) {
    TempDir dir;
    constexpr uint16_t kNewVideo = 0x0201;
    TsBuilder f;
    f.Tables();
    f.Video(Pts(1.0), kIdr);
    f.Video(Pts(1.04), kSlice);
    f.Pmt({{0x1B, kNewVideo}, {0x0F, kAudioPid}}, kPcrPid, kPmtPid, 1);
    // A stray continuation of the old PID after the change adds nothing.
    f.Packet(kVideoPid, false, Filler(184, 9));
    f.Video(Pts(1.08), Filler(3000, 5), kNewVideo);
    f.Write(dir.File("m.ts"));
    TsReader reader;
    ASSERT_EQ(reader.Open(dir.File("m.ts").c_str(), 1), 0);
    ASSERT_EQ(reader.VideoCount(), 3u);
    EXPECT_EQ(Fetch(reader, true, 0), kIdr);
    EXPECT_EQ(Fetch(reader, true, 1), kSlice);
    EXPECT_EQ(Fetch(reader, true, 2), Filler(3000, 5));
}

// The key flag is the key search's verdict over the PES's elementary stream
// bytes, packet by packet in file order (before, only the first packet was
// searched). The slice in the first packet decides at once.
TEST(ReaderKeys, KeyIsTheSearchOverThePesPackets) {
    TempDir dir;
    const Bytes seiFirst = Concat({Hex("00 00 00 01 09 10 00 00 01 06 05 FF"), Filler(400),
                                   Hex("00 00 01 65 88"), Filler(100)});
    const Bytes splitStartCode = Concat({Hex("00 00 00 01 09 10"), Filler(184 - 14 - 6 - 2),
                                         Hex("00 00 01 65"), Filler(50)});
    TsBuilder f;
    f.Tables();
    f.Video(Pts(1.0), kIdr);
    f.Video(Pts(1.04), kSlice);
    f.Video(Pts(1.08), seiFirst);
    f.Audio(Pts(1.0), Filler(40));
    f.Video(Pts(1.12), splitStartCode);
    f.Video(Pts(1.16), Filler(30));  // no slice at all
    f.Write(dir.File("k.ts"));
    TsReader reader;
    ASSERT_EQ(reader.Open(dir.File("k.ts").c_str(), 1), 0);
    const Index index = IndexOf(reader);
    ASSERT_EQ(index.video.size(), 5u);
    EXPECT_EQ(index.video[0].key, 1);
    EXPECT_EQ(index.video[1].key, 0);
    EXPECT_EQ(index.video[4].key, 0);
    // The verdict of the search fed as the scan must feed it.
    const std::vector<Bytes> es = {kIdr, kSlice, seiFirst, splitStartCode, Filler(30)};
    for (size_t i = 0; i < es.size(); ++i) {
        SCOPED_TRACE(i);
        ts188::KeyFrameSearch search;
        search.Begin(0x1B);
        const Bytes pes = Concat({PesHeader(0xE0, Pts(1.0)), es[i]});
        uint8_t cc = 0;
        const Bytes packets = PesPackets(kVideoPid, pes, cc);
        for (size_t at = 0; at < packets.size(); at += kPacket) {
            const ts188::PacketView packet(packets.data() + at);
            ts188::ByteSpan payload;
            ASSERT_TRUE(packet.Bytes(4 + packet.AdaptationSkip(), payload));
            if (at == 0) payload = ts188::EsData(payload, ts188::ParsePesHeader(payload));
            if (search.Feed(payload) != ts188::KeySearch::kUndecided) break;
        }
        EXPECT_EQ(index.video[i].key, search.Settle());
    }
}

// PTS are counted on across the 33-bit wrap, per stream; the duration is the
// largest minus the smallest time (before, times fell back to 0 and the
// duration went negative).
TEST(ReaderTimes, UnwrappedAcrossTheWrapAndSpan) {
    TempDir dir;
    constexpr uint64_t kWrap = uint64_t{1} << 33;
    struct Case {
        const char* name;
        std::vector<uint64_t> video, audio;  // PTS in file order
        std::vector<double> videoTimes;
        double duration;
    } cases[] = {
        {"video across the wrap",
         {kWrap - 7200, kWrap - 3600, 0, 3600},
         {},
         {TimeOf(kWrap - 7200), TimeOf(kWrap - 3600), TimeOf(kWrap) , TimeOf(kWrap + 3600)},
         TimeOf(kWrap + 3600) - TimeOf(kWrap - 7200)},
        {"a late frame from before the wrap (B-frames) keeps its place",
         {kWrap - 7200, 3600, kWrap - 3600, 7200},
         {},
         {TimeOf(kWrap - 7200), TimeOf(kWrap + 3600), TimeOf(kWrap - 3600), TimeOf(kWrap + 7200)},
         TimeOf(kWrap + 7200) - TimeOf(kWrap - 7200)},
        {"largest minus smallest, not last minus first",
         {900000, 450000, 1800000, 1350000},
         {900000, 2700000},
         {TimeOf(900000), TimeOf(450000), TimeOf(1800000), TimeOf(1350000)},
         TimeOf(2700000) - TimeOf(900000)},
        {"each stream wraps on its own",
         {kWrap - 3600, 3600},
         {kWrap - 90000, kWrap - 1800, 1800},
         {TimeOf(kWrap - 3600), TimeOf(kWrap + 3600)},
         TimeOf(kWrap + 1800) - TimeOf(kWrap - 90000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TsBuilder f;
        f.Tables();
        for (uint64_t pts : c.video) f.Video(pts, kSlice);
        for (uint64_t pts : c.audio) f.Audio(pts, Filler(50));
        f.Write(dir.File("w.ts"));
        void* h = nullptr;
        ASSERT_EQ(TsReadCreate(dir.File("w.ts").c_str(), &h), 0);
        double duration = 0;
        unsigned long v = 0, a = 0;
        ASSERT_EQ(TsReadGetProperty(h, &duration, &v, &a), 0);
        ASSERT_EQ(v, c.videoTimes.size());
        for (unsigned long i = 0; i < v; ++i) {
            double t = -1;
            EXPECT_EQ(TsReadGetVideoSample(h, i, nullptr, nullptr, &t, nullptr), 0);
            EXPECT_EQ(t, c.videoTimes[i]) << i;
        }
        EXPECT_EQ(duration, c.duration);
        TsReadDestroy(h);
    }
}

// Video PES with a PTS only now and then (one muxer writes one on the first
// only): the others take the time of the previous timed one, 0.0 only before
// the first; the duration is that of the timed frames.
TEST(ReaderTimes, FramesWithoutPtsTakeThePreviousTime) {
    TempDir dir;
    TsBuilder f;
    f.Tables();
    const std::vector<std::optional<uint64_t>> pts = {std::nullopt, 900000, std::nullopt,
                                                      std::nullopt, 990000, std::nullopt};
    for (const auto& p : pts) f.Pes(kVideoPid, Concat({PesHeader(0xE0, p), kSlice}));
    f.Write(dir.File("p.ts"));
    TsReader r;
    ASSERT_EQ(r.Open(dir.File("p.ts").c_str(), 1), 0);
    const Index index = IndexOf(r);
    const std::vector<double> expected = {0.0,           TimeOf(900000), TimeOf(900000),
                                          TimeOf(900000), TimeOf(990000), TimeOf(990000)};
    ASSERT_EQ(index.video.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(index.video[i].time, expected[i]) << i;
        EXPECT_EQ(index.video[i].untimed, pts[i] ? 0 : 1) << i;
    }
    double duration = 0;
    uint32_t v = 0, a = 0;
    r.GetProperty(duration, v, a);
    EXPECT_EQ(duration, TimeOf(990000) - TimeOf(900000));
}

// Clock-only packets with unit start start no entry and end no sample; a
// packet with transport_error_indicator set adds nothing (before, the first
// made an entry and cut the sample short).
TEST(ReaderPackets, PacketsThatCarryNothing) {
    TempDir dir;
    struct Case {
        const char* name;
        std::function<void(Bytes&)> spoil;  // applied to the clock packet between two packets
        size_t entries;
        bool firstWhole;  // the first sample keeps its second packet
    } cases[] = {
        {"adaptation only with unit start", [](Bytes& p) { p[1] |= 0x40; }, 2, true},
        {"a PES start marked damaged",
         [](Bytes& p) { p = Packet(kVideoPid, true, Concat({PesHeader(0xE0, Pts(9.0)), kSlice})), p[1] |= 0x80; },
         2, true},
        {"a continuation marked damaged",
         [](Bytes& p) { p = Packet(kVideoPid, false, Filler(184, 7)), p[1] |= 0x80; }, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TsBuilder f;
        f.Add(PatPacket());
        f.Add(PmtPacket(kPmtPid, kVideoPid, {{0x1B, kVideoPid}}));
        const Bytes pes = PesPackets(kVideoPid, Concat({PesHeader(0xE0, Pts(1.0)), kIdr}),
                                     f.Continuity(kVideoPid));
        f.Add(Bytes(pes.begin(), pes.begin() + P));
        Bytes between = PcrPacket(kVideoPid);
        c.spoil(between);
        f.Add(between);
        f.Add(Bytes(pes.begin() + P, pes.end()));
        f.Video(Pts(1.04), kSlice);
        f.Write(dir.File("c.ts"));
        TsReader reader;
        ASSERT_EQ(reader.Open(dir.File("c.ts").c_str(), 1), 0);
        ASSERT_EQ(reader.VideoCount(), c.entries);
        EXPECT_EQ(Fetch(reader, true, 0), kIdr);
        EXPECT_EQ(Fetch(reader, true, 1), kSlice);
    }
}

// When no thread can be had, the scan runs on the opening thread: the open
// succeeds with the whole index (before, the indexes stayed empty).
TEST(ReaderNoThread, ScanRunsOnTheCallingThread) {
    TempDir dir;
    TsBuilder f;
    f.Tables();
    for (int i = 0; i < 30; ++i) {
        f.Frame(i, i % 10 == 0);
        f.Audio(i);
    }
    f.Add(SummaryPacket(1.16, 30, 30));
    f.Write(dir.File("n.ts"));
    int asked = 0;
    TsReader reader({}, [&](ts188::BackgroundThread&, std::function<void()>) {
        ++asked;
        return false;
    });
    ASSERT_EQ(reader.Open(dir.File("n.ts").c_str(), 0), 0);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(reader.HasSummary());
    EXPECT_EQ(reader.VideoCount(), 30u);
    EXPECT_EQ(reader.AudioCount(), 30u);
    EXPECT_FALSE(reader.WaitForVideoEntry(30));  // the scan has ended
    EXPECT_EQ(Fetch(reader, true, 29), AccessUnit(false));
    EXPECT_EQ(IndexOf(reader).video[20].key, 1);
}

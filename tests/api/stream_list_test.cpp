// TsReadGetStreamCount / TsReadGetStream: every program and stream of a file
// as the scan met them, the indexed ones marked; TsReadGetSampleOffset: the
// packet each sample starts in.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/ts_builder.h"
#include "ts188.h"

using namespace tsbuild;

namespace {

// One expected row of the stream list. A program without a map is written as mapVersion -1, pid
// and stream type 0 and two empty strings.
struct Expected {
    unsigned long program, pmtPid;
    int mapVersion;
    unsigned long pid, streamType;
    const char* codec;
    const char* language;
    int indexed;
};

// Asks for the count first and then fetches each index below it. The checks here don't stop the
// loop, so a failed fetch still adds its zeroed entry and the later indexes keep their positions.
std::vector<TsStreamInfo> ListOf(void* reader) {
    unsigned long count = 0;
    EXPECT_EQ(TsReadGetStreamCount(reader, &count), 0);
    std::vector<TsStreamInfo> out;
    for (unsigned long i = 0; i < count; ++i) {
        TsStreamInfo info{};
        // The size has to be set before the call: a structure that claims to be smaller than
        // TsStreamInfo is refused.
        info.size = sizeof info;
        EXPECT_EQ(TsReadGetStream(reader, i, &info), 0) << i;
        out.push_back(info);
    }
    return out;
}

void ExpectList(const std::vector<TsStreamInfo>& got, const std::vector<Expected>& want) {
    // A length mismatch ends this function, so the loop can't read past the end of got. It doesn't
    // end the calling test, which goes on to destroy its reader.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const TsStreamInfo& g = got[i];
        const Expected& w = want[i];
        EXPECT_EQ(g.program, w.program);
        EXPECT_EQ(g.pmtPid, w.pmtPid);
        EXPECT_EQ(g.mapVersion, w.mapVersion);
        EXPECT_EQ(g.pid, w.pid);
        EXPECT_EQ(g.streamType, w.streamType);
        // Compares the text, not the pointers.
        EXPECT_STREQ(g.codec, w.codec);
        EXPECT_STREQ(g.language, w.language);
        EXPECT_EQ(g.indexed, w.indexed);
    }
}

constexpr int kNo = TS188_INDEXED_NONE, kVid = TS188_INDEXED_VIDEO, kAud = TS188_INDEXED_AUDIO;

// Three programs (the third without a map), AC-3 twice (by stream_type and
// by descriptor), two languages, and a new map version of the first program
// halfway: listed after the old one, its streams marked from then on.
TsBuilder ThreePrograms(bool summary) {
    TsBuilder f;
    f.Add(PatPacket({{1, 0x0110}, {2, 0x0120}, {3, 0x0130}}));
    // AC-3 comes first in this map and still isn't the indexed audio: the mark goes to the first
    // AAC stream, "eng", and not to the second, "fra".
    f.Add(MapPacket(0x0110, 1, 0,
                    {{0x81, 0x1100, {}},
                     {0x1B, 0x1011, {}},
                     {0x0F, 0x010F, LanguageDescriptor("eng")},
                     {0x0F, 0x0111, LanguageDescriptor("fra")}}));
    // Starts run from 1.0 to 1.16 seconds in steps of 0.04, five of each kind, which is what the
    // summary below carries: 0.16, 5 and 5.
    for (int i = 0; i < 5; ++i) {
        f.Video(Pts(1.0 + i * 0.04), Concat({ts188test::Hex("00 00 01 65"), Filler(300)}));
        f.Audio(Pts(1.0 + i * 0.04), Filler(100));
    }
    // No sample follows on these two PIDs, so their marks can only come from the map.
    f.Add(MapPacket(0x0110, 1, 1, {{0x24, 0x1021, {}}, {0x04, 0x1022, {}}}));
    // The second program's map comes last: a background scan has to reach it.
    f.Add(MapPacket(
        0x0120, 2, 0,
        {{0x02, 0x1200, {}}, {0x11, 0x1201, {}}, {0x06, 0x1202, ts188test::Hex("6A 01 00")}}));
    // The summary goes in as the last packet, after all the maps.
    if (summary) f.Add(SummaryPacket(0.16, 5, 5));
    return f;
}

// Ten rows, 4 + 2 for the two maps of program 1, 3 for program 2 and 1 for program 3. The tests
// use positions in this table: index 1 is the H.264 stream and index 10 is the first one out of
// range.
const std::vector<Expected> kThreePrograms = {
    {1, 0x0110, 0, 0x1100, 0x81, "AC-3", "", kNo},
    {1, 0x0110, 0, 0x1011, 0x1B, "H.264", "", kVid},
    {1, 0x0110, 0, 0x010F, 0x0F, "AAC (ADTS)", "eng", kAud},
    {1, 0x0110, 0, 0x0111, 0x0F, "AAC (ADTS)", "fra", kNo},
    {1, 0x0110, 1, 0x1021, 0x24, "H.265", "", kVid},
    {1, 0x0110, 1, 0x1022, 0x04, "MPEG-2 audio", "", kAud},
    {2, 0x0120, 0, 0x1200, 0x02, "MPEG-2 video", "", kNo},
    {2, 0x0120, 0, 0x1201, 0x11, "AAC (LATM)", "", kNo},
    {2, 0x0120, 0, 0x1202, 0x06, "AC-3", "", kNo},
    {3, 0x0130, -1, 0, 0, "", "", kNo},
};

TEST(StreamList, EveryProgramAndStreamWithTheIndexedOnesMarked) {
    // Indexed before the create returns, and in the background (summary).
    for (const bool summary : {false, true}) {
        SCOPED_TRACE(summary ? "with a summary" : "without a summary");
        ts188test::TempDir dir;
        ThreePrograms(summary).Write(dir.File("t.ts"));
        void* r = nullptr;
        ASSERT_EQ(TsReadCreate(dir.File("t.ts").c_str(), &r), 0);
        // The list is read straight after the create, without waiting. With a summary it must
        // still hold the second program's map from the end of the file.
        ExpectList(ListOf(r), kThreePrograms);
        EXPECT_EQ(TsReadDestroy(r), 0);
    }
}

TEST(StreamList, RefusesWhatItCannotFill) {
    ts188test::TempDir dir;
    ThreePrograms(false).Write(dir.File("t.ts"));
    void* r = nullptr;
    ASSERT_EQ(TsReadCreate(dir.File("t.ts").c_str(), &r), 0);
    EXPECT_EQ(TsReadGetStreamCount(r, nullptr), E_POINTER);
    EXPECT_EQ(TsReadGetStream(r, 0, nullptr), E_POINTER);

    // A host built against a later, larger structure: the fields known here
    // are filled, what follows them is left alone.
    struct Larger {
        // Has to stay the first member, so that the bytes of later directly follow what the call
        // fills.
        TsStreamInfo known;
        unsigned char later[32];
    } larger;
    // A pattern other than zero shows up any byte of later that the call touches. The size is set
    // afterwards, since this would overwrite it.
    std::memset(&larger, 0xAB, sizeof larger);
    larger.known.size = sizeof larger;
    EXPECT_EQ(TsReadGetStream(r, 1, &larger.known), 0);
    EXPECT_EQ(larger.known.pid, 0x1011u);
    EXPECT_STREQ(larger.known.codec, "H.264");
    for (unsigned char b : larger.later) EXPECT_EQ(b, 0xAB);

    TsStreamInfo info;
    std::memset(&info, 0xCD, sizeof info);
    info.size = sizeof info - 1;  // older or wrong: refused, nothing written
    // A snapshot with the short size already in it, so the comparison below covers the whole
    // structure.
    const TsStreamInfo before = info;
    EXPECT_EQ(TsReadGetStream(r, 0, &info), E_FAIL);
    EXPECT_EQ(std::memcmp(&before, &info, sizeof info), 0);
    // With a valid size again, the next two refusals can only come from the index.
    info.size = sizeof info;
    EXPECT_EQ(TsReadGetStream(r, static_cast<unsigned long>(kThreePrograms.size()), &info), E_FAIL);
    // The largest unsigned long, which would wrap to 0 if the range check added one to it.
    EXPECT_EQ(TsReadGetStream(r, static_cast<unsigned long>(-1), &info), E_FAIL);
    EXPECT_EQ(TsReadDestroy(r), 0);
}

// A map with a bad CRC is not listed; one that names a new version in every
// packet is listed up to a bound, and the file still reads.
TEST(StreamList, DamagedAndHostileMaps) {
    ts188test::TempDir dir;
    TsBuilder f;
    f.Add(PatPacket({{1, 0x0110}, {2, 0x0120}}));
    f.Add(MapPacket(0x0110, 1, 0, {{0x1B, 0x1011, {}}, {0x0F, 0x010F, {}}}));
    Bytes broken = MapPacket(0x0120, 2, 0, {{0x02, 0x1200, {}}});
    // Four header bytes, one pointer byte and twelve bytes of the map section come before the
    // first stream_type, which turns from 0x02 into 0x03.
    broken[5 + 12] ^= 0x01;  // a stream_type bit: the CRC no longer holds
    f.Add(broken);
    // The version alternates between 0 and 1, so a version number seen before comes back as a
    // change again and again.
    for (int i = 0; i < 600; ++i)
        f.Add(MapPacket(0x0110, 1, static_cast<uint8_t>(i % 2), {{0x1B, 0x1011, {}}},
                        static_cast<uint8_t>(i + 1)));
    // The only video frame lies behind all the maps, so counting it below shows that the scan got
    // past them.
    f.Video(Pts(1.0), Concat({ts188test::Hex("00 00 01 65"), Filler(300)}));
    f.Write(dir.File("t.ts"));
    void* r = nullptr;
    ASSERT_EQ(TsReadCreate(dir.File("t.ts").c_str(), &r), 0);
    const std::vector<TsStreamInfo> list = ListOf(r);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front().pid, 0x1011u);
    EXPECT_EQ(list.back().program, 2u);
    EXPECT_EQ(list.back().mapVersion, -1) << "the damaged map is not listed";
    // Listing all 600 maps would give at least 600 entries. The two limits leave the exact bound
    // open.
    EXPECT_LE(list.size(), 260u) << "versions are listed up to a bound";
    EXPECT_GE(list.size(), 200u);
    double duration = 0;
    unsigned long video = 0, audio = 0;
    EXPECT_EQ(TsReadGetProperty(r, &duration, &video, &audio), 0);
    EXPECT_EQ(video, 1u);
    EXPECT_EQ(TsReadDestroy(r), 0);
}

// The builder returns the packet number at which each sample starts, and the test turns that
// number into the byte offset expected from the reader.
TEST(SampleOffset, NamesThePacketEachSampleStartsIn) {
    ts188test::TempDir dir;
    for (const bool prefixed : {false, true}) {
        SCOPED_TRACE(prefixed ? "192-byte packets" : "188-byte packets");
        TsBuilder f;
        f.Tables();
        std::vector<size_t> video, audio;
        for (int i = 0; i < 4; ++i) {
            video.push_back(f.Video(Pts(1.0 + i * 0.04),
                                    Concat({ts188test::Hex("00 00 01 65"), Filler(400)})));
            audio.push_back(f.Audio(Pts(1.0 + i * 0.04), Filler(100)));
        }
        const std::string path = dir.File(prefixed ? "t.m2ts" : "t.ts");
        // The prefixes don't change the packet numbers, so the numbers collected above hold for
        // both layouts.
        WriteFile(path, prefixed ? Prefixed(f.bytes) : f.bytes);
        void* r = nullptr;
        ASSERT_EQ(TsReadCreate(path.c_str(), &r), 0);
        // The offset names the packet itself and not its prefix: packet 10 is expected at 1880
        // with 188-byte packets and at 10 * 192 + 4 = 1924 with 192-byte ones.
        const size_t stride = prefixed ? 192 : 188, prefix = prefixed ? 4 : 0;
        for (const int stream : {TS188_INDEXED_VIDEO, TS188_INDEXED_AUDIO}) {
            const std::vector<size_t>& packets = stream == TS188_INDEXED_VIDEO ? video : audio;
            for (size_t i = 0; i < packets.size(); ++i) {
                long long offset = -1;
                const unsigned long index = static_cast<unsigned long>(i);
                ASSERT_EQ(TsReadGetSampleOffset(r, stream, index, &offset), 0);
                EXPECT_EQ(offset, static_cast<long long>(packets[i] * stride + prefix)) << i;
            }
            long long offset = -1;
            // Four samples were written, so index 4 is the first one out of range. The refusal
            // must leave the offset at -1.
            EXPECT_EQ(TsReadGetSampleOffset(r, stream, 4, &offset), E_FAIL);
            EXPECT_EQ(offset, -1);
        }
        long long offset = -1;
        EXPECT_EQ(TsReadGetSampleOffset(r, 0, 0, &offset), E_FAIL) << "no such stream";
        EXPECT_EQ(TsReadGetSampleOffset(r, 3, 0, &offset), E_FAIL) << "no such stream";
        EXPECT_EQ(TsReadGetSampleOffset(r, TS188_INDEXED_VIDEO, 0, nullptr), E_POINTER);
        EXPECT_EQ(TsReadDestroy(r), 0);
    }
}

// The flags of each sample: key frames as the fetch reports them, and the
// samples whose PES header carried no time (they take the previous time).
TEST(SampleFlags, KeyFramesAndSamplesWithoutPts) {
    ts188test::TempDir dir;
    TsBuilder f;
    f.Tables();
    // The low five bits of the byte after the start code are the NAL unit type: 0x65 gives 5, an
    // IDR slice, and 0x41 gives 1, a non-IDR slice.
    const Bytes idr = Concat({ts188test::Hex("00 00 01 65"), Filler(300)});
    const Bytes slice = Concat({ts188test::Hex("00 00 01 41"), Filler(300)});
    // The frames mix both properties in all four ways. The first has no time and no earlier frame
    // to take one from.
    struct Frame {
        std::optional<uint64_t> pts;
        bool key;
    } frames[] = {{std::nullopt, false}, {Pts(1.0), true}, {std::nullopt, false},
                  {Pts(1.08), false},    {std::nullopt, true}};
    // The PES is put together by hand because its header must be able to go without a PTS.
    for (const Frame& fr : frames) f.Pes(kVideoPid, Concat({PesHeader(0xE0, fr.pts), fr.key ? idr : slice}));
    f.Audio(Pts(1.0), Filler(100));
    const std::string path = dir.File("flags.ts");
    WriteFile(path, f.bytes);
    void* r = nullptr;
    ASSERT_EQ(TsReadCreate(path.c_str(), &r), 0);
    for (size_t i = 0; i < std::size(frames); ++i) {
        int flags = -1;
        ASSERT_EQ(TsReadGetSampleFlags(r, TS188_INDEXED_VIDEO, static_cast<unsigned long>(i), &flags), 0);
        // The flags are independent bits: the last frame expects both, the second only the key bit
        // and the fourth 0.
        const int expected = (frames[i].key ? TS188_SAMPLE_KEY : 0) | (frames[i].pts ? 0 : TS188_SAMPLE_NO_PTS);
        EXPECT_EQ(flags, expected) << "video sample " << i;
    }
    int flags = -1;
    EXPECT_EQ(TsReadGetSampleFlags(r, TS188_INDEXED_AUDIO, 0, &flags), 0);
    // An audio sample with a time of its own has no flag set, not even the key one.
    EXPECT_EQ(flags, 0);
    flags = -1;
    EXPECT_EQ(TsReadGetSampleFlags(r, TS188_INDEXED_VIDEO, std::size(frames), &flags), E_FAIL);
    EXPECT_EQ(TsReadGetSampleFlags(r, 0, 0, &flags), E_FAIL) << "no such stream";
    // Covers both refusals above: neither may write to flags.
    EXPECT_EQ(flags, -1);
    EXPECT_EQ(TsReadGetSampleFlags(r, TS188_INDEXED_VIDEO, 0, nullptr), E_POINTER);
    EXPECT_EQ(TsReadDestroy(r), 0);
}

}  // namespace

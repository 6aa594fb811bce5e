// The reader on small hand-built files: opening, the summary, the index and
// the sample fetches.
#include "read/ts_reader.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/test_support.h"
#include "support/ts_builder.h"
#include "ts188.h"

using namespace tsbuild;
using ts188test::Hex;
using ts188test::TempDir;

namespace {

// Writes small transport streams to a temporary folder, opens them and compares what the reader
// reports with what was put in. Tests of the exported functions hold the handle in Opened and
// fetch through Properties, VideoSample and AudioSample; the others open a ts188::TsReader
// directly with 1 as the second argument, which indexes the packets even when a summary is there.
// Streams begin with the tables in most cases, because the PIDs to index are known only once the
// PMT has been read. Many cases damage single bytes of a well-formed packet and state which
// entries must survive.
const Bytes kIdr = Concat({Hex("00 00 00 01 09 10 00 00 01 65 88"), Filler(300)});
// Both begin with an access unit delimiter (NAL type 9). What differs is the slice behind it: 0x65
// is type 5, an IDR slice and so a key frame, while 0x41 is type 1 and no key frame.
const Bytes kSlice = Concat({Hex("00 00 00 01 09 30 00 00 01 41 9A"), Filler(500)});

// Three video and two audio PES packets, interleaved.
TsBuilder SmallFile() {
    TsBuilder f;
    // The PAT and PMT take packets 0 and 1, so the first video entry lies at offset 2 * 188.
    f.Tables();
    f.Video(Pts(1.0), kIdr);
    f.Audio(Pts(1.01), Filler(200, 3));
    f.Video(Pts(1.04), kSlice);
    // The audio time 1.03 comes after video at 1.04 in the file: times rise within a stream, not
    // across the two.
    f.Audio(Pts(1.03), Filler(210, 4));
    f.Video(Pts(1.08), kSlice);
    return f;
}

// A time as the reader gives it: the PTS written for `seconds`, lowest bit dropped.
double ReaderTime(double seconds) {
    // Halving a 33-bit PTS makes it fit 32 bits, in units of 1/45000 s: 90000 becomes 45000, which
    // is 1.0 again. Expected times go through the same steps as here so that they can be compared
    // with exact equality.
    return static_cast<double>(static_cast<uint32_t>(Pts(seconds) >> 1)) / 45000.0;
}

// Opens in the constructor and destroys in the destructor, so a failed ASSERT that leaves the test
// early still closes the reader. After a failed open the handle is still null and nothing is
// destroyed.
struct Opened {
    void* handle = nullptr;
    long result = 0;
    explicit Opened(const std::string& path) { result = TsReadCreate(path.c_str(), &handle); }
    ~Opened() {
        if (handle) TsReadDestroy(handle);
    }
};

// The starting values match no expected result, so an output that was never written shows up as a
// mismatch.
struct Props {
    double duration = -1;
    unsigned long video = 99, audio = 99;
};

Props Properties(void* handle) {
    Props p;
    EXPECT_EQ(TsReadGetProperty(handle, &p.duration, &p.video, &p.audio), 0);
    return p;
}

// Fetches in two calls: a null buffer asks for the size alone, then a buffer of that size takes
// the bytes. `again` starts at 0, which proves that the second call reports the size too.
Bytes VideoSample(void* handle, unsigned long index, double* time = nullptr, int* key = nullptr) {
    unsigned long size = 0;
    EXPECT_EQ(TsReadGetVideoSample(handle, index, nullptr, &size, nullptr, nullptr), 0);
    Bytes out(size);
    unsigned long again = 0;
    EXPECT_EQ(TsReadGetVideoSample(handle, index, out.data(), &again, time, key), 0);
    EXPECT_EQ(again, size);
    return out;
}

// Works like VideoSample, but hands the same size variable to both calls and has no key flag to
// ask for.
Bytes AudioSample(void* handle, unsigned long index, double* time = nullptr) {
    unsigned long size = 0;
    EXPECT_EQ(TsReadGetAudioSample(handle, index, nullptr, &size, nullptr), 0);
    Bytes out(size);
    EXPECT_EQ(TsReadGetAudioSample(handle, index, out.data(), &size, time), 0);
    return out;
}

// A key frame and an audio frame at 1 s: what most of the PAT and PMT cases index.
void OneOfEach(TsBuilder& f) {
    f.Video(Pts(1.0), kIdr);
    f.Audio(Pts(1.0), Filler(50));
}

}  // namespace

// The summary claims 12.5 s, 7 and 9, while the file in front of it holds 3 video and 2 audio
// entries. The numbers that come back therefore tell whether the summary was taken or the packets
// were scanned.
TEST(ReaderOpen, SummaryTakenOrScanned) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> spoil;
        long result;  // of TsReadCreate
        bool taken;
    } cases[] = {
        {"intact", [](Bytes&) {}, 0, true},
        {"byte 12, continuity and error bits are not examined",
         [](Bytes& p) { p[12] = 0x55, p[3] |= 0x0F, p[1] |= 0x80; }, 0, true},
        {"byte 4 nonzero", [](Bytes& p) { p[4] = 1; }, 0, false},
        {"byte 7 nonzero", [](Bytes& p) { p[7] = 0x80; }, 0, false},
        {"marker byte 8", [](Bytes& p) { p[8] = 0x98; }, 0, false},
        {"marker byte 11", [](Bytes& p) { p[11] = 0x00; }, 0, false},
        {"adaptation_field_control 3", [](Bytes& p) { p[3] = 0x30; }, 0, false},
        {"adaptation_field_control 2", [](Bytes& p) { p[3] = 0x20; }, 0, false},
        {"no unit start", [](Bytes& p) { p[1] = 0x01; }, 0, false},
        {"other PID", [](Bytes& p) { p[2] = 0x96; }, 0, false},
        // Not a summary; the scan passes the packet over (before, the open failed).
        {"sync byte", [](Bytes& p) { p[0] = 0x46; }, 0, false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes summary = SummaryPacket(12.5, 7, 9);
        c.spoil(summary);
        TsBuilder f = SmallFile();
        // The summary goes in as the last packet, behind the complete stream.
        f.Add(summary);
        f.Write(dir.File("s.ts"));
        Opened r(dir.File("s.ts"));
        ASSERT_EQ(r.result, c.result);
        if (r.result != 0) continue;
        const Props p = Properties(r.handle);
        if (c.taken) {
            EXPECT_EQ(p.duration, 12.5);
            EXPECT_EQ(p.video, 7u);
            EXPECT_EQ(p.audio, 9u);
        } else {
            EXPECT_EQ(p.video, 3u);
            EXPECT_EQ(p.audio, 2u);
            // The scanned duration runs from the first video time to the last.
            EXPECT_EQ(p.duration, ReaderTime(1.08) - ReaderTime(1.0));
        }
    }
}

TEST(ReaderOpen, FilesThatDoNotOpen) {
    TempDir dir;
    const Bytes whole = SmallFile().bytes;
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        // No whole packet in either (before, any file whose length is not a
        // multiple of 188, or with one packet without sync byte, failed too).
        {"100 bytes", Bytes(100, 0x47)},
        {"no sync byte anywhere",
         [&] {
             Bytes b = whole;
             // Clears only the byte at each packet start; the payloads stay as they were.
             for (size_t i = 0; i < b.size(); i += kPacket) b[i] = 0x00;
             return b;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir.File("bad.ts"), c.bytes);
        // An odd marker value, never dereferenced: it shows whether a failed open writes to the
        // handle.
        void* handle = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(TsReadCreate(dir.File("bad.ts").c_str(), &handle), E_FAIL);
        EXPECT_EQ(handle, reinterpret_cast<void*>(0x1));  // untouched
    }
    void* handle = nullptr;
    EXPECT_EQ(TsReadCreate(dir.File("missing.ts").c_str(), &handle), E_FAIL);
    // A null path counts as a failed open, E_FAIL, unlike a null output pointer below.
    EXPECT_EQ(TsReadCreate(nullptr, &handle), E_FAIL);
    EXPECT_EQ(TsReadCreate(dir.path().c_str(), &handle), E_FAIL);  // a folder reads nothing
    // The file is missing as well, yet the null output pointer decides the result.
    EXPECT_EQ(TsReadCreate(dir.File("missing.ts").c_str(), nullptr), E_POINTER);
}

TEST(ReaderOpen, NullHandles) {
    double d = 0;
    unsigned long n = 0;
    // The outputs are valid here, so only the null handle can cause E_POINTER.
    EXPECT_EQ(TsReadGetProperty(nullptr, &d, &n, &n), E_POINTER);
    EXPECT_EQ(TsReadGetVideoSample(nullptr, 0, nullptr, &n, &d, nullptr), E_POINTER);
    EXPECT_EQ(TsReadGetAudioSample(nullptr, 0, nullptr, &n, &d), E_POINTER);
    EXPECT_EQ(TsReadDestroy(nullptr), E_POINTER);
}

// A file of no bytes opens with zero counts and a zero duration, whereas one that has bytes but no
// whole packet fails to open.
TEST(ReaderOpen, EmptyFileOpensWithNothing) {
    TempDir dir;
    WriteFile(dir.File("empty.ts"), {});
    Opened r(dir.File("empty.ts"));
    ASSERT_EQ(r.result, 0);
    const Props p = Properties(r.handle);
    EXPECT_EQ(p.video, 0u);
    EXPECT_EQ(p.audio, 0u);
    EXPECT_EQ(p.duration, 0.0);
    // The 5 is a marker: a fetch that fails must not write the size.
    unsigned long size = 5;
    EXPECT_EQ(TsReadGetVideoSample(r.handle, 0, nullptr, &size, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(size, 5u);
}

// What the editor uses: the index under its lock and packet reads of the
// sample stream at an offset.
TEST(ReaderIndex, EditorInterfaceReadsIndexAndPackets) {
    TempDir dir;
    TsBuilder f = SmallFile();
    f.Write(dir.File("s.ts"));
    ts188::TsReader reader;
    ASSERT_EQ(reader.Open(dir.File("s.ts").c_str(), 1), 0);
    EXPECT_EQ(reader.PmtPid(), kPmtPid);
    EXPECT_EQ(reader.PcrPid(), kPcrPid);

    // The entries are copied inside the callback, so the comparisons below do not use the span
    // after the call has returned.
    const std::vector<ts188::TsIndexEntry> video = reader.WithVideoIndex(
        [](std::span<const ts188::TsIndexEntry> e) { return std::vector(e.begin(), e.end()); });
    ASSERT_EQ(video.size(), reader.VideoCount());
    for (uint32_t i = 0; i < video.size(); ++i)
        EXPECT_EQ(reader.VideoEntry(i)->offset, video[i].offset);
    EXPECT_EQ(
        reader.WithAudioIndex([](std::span<const ts188::TsIndexEntry> e) { return e.size(); }), 2u);

    // The packet that the second video entry points at.
    uint32_t pid = 0;
    bool start = false;
    // Only plain values leave the callback; the view itself is not kept.
    ASSERT_TRUE(reader.WithPacketAt(video[1].offset, [&](const ts188::PacketView& p) {
        pid = p.Pid();
        start = p.UnitStart();
    }));
    EXPECT_EQ(pid, kVideoPid);
    EXPECT_TRUE(start);
    const int64_t size = static_cast<int64_t>(f.bytes.size());
    bool ran = false;
    // An offset equal to the file size has no packet behind it: the result is false and the
    // callback does not run.
    EXPECT_FALSE(reader.WithPacketAt(size, [&](const ts188::PacketView&) { ran = true; }));
    EXPECT_FALSE(ran);

    // A run of whole packets, and one that the end of the file cuts short.
    Bytes run(3 * kPacket);
    // Starts at packet 1 and reads three, matching Slice(1, 4), whose end is exclusive.
    EXPECT_EQ(reader.ReadAt(static_cast<int64_t>(kPacket), run.data(), run.size()), run.size());
    EXPECT_EQ(run, f.Slice(1, 4));
    // Only one packet remains at this offset, so the count returned is 188 although 564 bytes were
    // asked for.
    EXPECT_EQ(reader.ReadAt(size - static_cast<int64_t>(kPacket), run.data(), run.size()), kPacket);
    // Compares just the bytes that were read; the rest of `run` is no part of this result.
    EXPECT_EQ(Bytes(run.begin(), run.begin() + kPacket), f.Slice(f.Packets() - 1, f.Packets()));
}

TEST(ReaderIndex, SummaryFileWithScanModeOneIndexesEverything) {
    TempDir dir;
    TsBuilder f = SmallFile();
    f.Add(SummaryPacket(12.5, 7, 9));
    f.Write(dir.File("s.ts"));
    ts188::TsReader reader;
    ASSERT_EQ(reader.Open(dir.File("s.ts").c_str(), 1), 0);
    // With 1 as the second argument the summary is not used, so the counts below are 3 and 2 and
    // not its 7 and 9.
    EXPECT_FALSE(reader.HasSummary());
    EXPECT_EQ(reader.VideoCount(), 3u);
    EXPECT_EQ(reader.AudioCount(), 2u);
    ASSERT_TRUE(reader.VideoEntry(2));
    // An index equal to the count yields no entry.
    EXPECT_FALSE(reader.VideoEntry(3));
    EXPECT_EQ(reader.VideoEntry(0)->offset, 2 * 188);
    EXPECT_EQ(reader.VideoEntry(0)->key, 1);
    EXPECT_EQ(reader.VideoEntry(1)->key, 0);
    EXPECT_EQ(reader.VideoEntry(2)->time, ReaderTime(1.08));
    ASSERT_TRUE(reader.AudioEntry(1));
    EXPECT_EQ(reader.AudioEntry(1)->time, ReaderTime(1.03));
    EXPECT_EQ(reader.VideoStreamType(), 0x1Bu);
}

TEST(ReaderIndex, PatPmtAndPidRules) {
    TempDir dir;
    struct Case {
        const char* name;
        std::function<void(TsBuilder&)> build;
        uint32_t pmtPid;
        uint32_t video, audio;
    } cases[] = {
        // The first program in loop order (before, the last one won).
        {"PAT with two programs: the first wins; a later PAT changes nothing",
         [](TsBuilder& f) {
             // Program number 0 names the network PID and is no program, so program 1 with PID
             // 0x0110 is the first.
             f.Add(PatPacket({{0, 0x0010}, {1, 0x0110}, {2, 0x0300}}));
             // A decoy: following this PMT would index PIDs 0x0301 and 0x0302, which carry
             // nothing, and both counts would be 0.
             f.Add(PmtPacket(0x0300, kPcrPid, {{0x1B, 0x0301}, {0x0F, 0x0302}}));
             f.Add(PmtPacket(0x0110, kPcrPid, {{0x1B, kVideoPid}, {0x0F, kAudioPid}}));
             // Comes after the tables in use. Taking it would change the PMT PID reported to
             // 0x0400.
             f.Add(PatPacket({{1, 0x0400}}));
             OneOfEach(f);
         },
         0x0110, 1, 1},
        // Indexed now (before, neither type was recognised).
        {"H.265 video and MPEG-2 audio",
         [](TsBuilder& f) {
             f.Tables({{0x24, kVideoPid}, {0x04, kAudioPid}});
             OneOfEach(f);
         },
         0x0110, 1, 1},
        {"MPEG-1 audio and MPEG-2 video",
         [](TsBuilder& f) {
             f.Tables({{0x02, kVideoPid}, {0x03, kAudioPid}});
             OneOfEach(f);
         },
         0x0110, 1, 1},
        {"video on the PCR PID is indexed",
         [](TsBuilder& f) {
             f.Add(PatPacket({{1, kPmtPid}}));
             f.Add(PmtPacket(kPmtPid, kVideoPid, {{0x1B, kVideoPid}, {0x0F, kAudioPid}}));
             // Clock packets share the video PID but carry no payload, so the two of them add
             // nothing to the two frames counted.
             f.Add(PcrPacket(kVideoPid));
             f.Video(Pts(1.0), kIdr);
             f.Add(PcrPacket(kVideoPid));
             f.Video(Pts(1.04), kSlice);
             f.Audio(Pts(1.0), Filler(50));
         },
         0x0110, 2, 1},
        {"PES before the PMT is not indexed",
         [](TsBuilder& f) {
             // At this point no PMT has named the video PID. Of the two frames only the one behind
             // the tables counts.
             f.Video(Pts(0.5), kIdr);
             f.Tables();
             f.Video(Pts(1.0), kIdr);
         },
         0x0110, 1, 0},
        {"tables behind an adaptation field",
         [](TsBuilder& f) {
             // A field of 100 bytes takes 101 with its length byte and leaves 83 for the payload,
             // enough for the whole PAT section.
             f.Add(WithAdaptationField(PatPacket({{1, kPmtPid}}), 100));
             f.Add(WithAdaptationField(
                 PmtPacket(kPmtPid, kPcrPid, {{0x1B, kVideoPid}, {0x0F, kAudioPid}}), 60));
             OneOfEach(f);
         },
         0x0110, 1, 1},
        {"a PMT whose lengths point outside the packet is passed over",
         [](TsBuilder& f) {
             f.Add(PatPacket({{1, kPmtPid}}));
             Bytes pmt = PmtPacket(kPmtPid, kPcrPid, {{0x1B, kVideoPid}, {0x0F, kAudioPid}});
             // The low byte of section_length becomes 240, more than the 183 bytes behind the
             // pointer_field. The PMT PID is still reported, since it comes from the PAT, but no
             // stream is known.
             pmt[7] = 0xF0;
             f.Add(pmt);
             OneOfEach(f);
         },
         0x0110, 0, 0},
        {"a PMT whose last ES_info_length runs into the CRC keeps the streams before it",
         [](TsBuilder& f) {
             f.Add(PatPacket({{1, kPmtPid}}));
             Bytes pmt = PmtPacket(kPmtPid, kPcrPid, {{0x1B, kVideoPid}, {0x0F, kAudioPid}});
             // The audio entry starts at byte 22, so its length ends at byte 26. The 4 descriptor
             // bytes it now claims would be the CRC, so that entry is dropped and video alone is
             // indexed.
             pmt[26] = 4;  // the audio entry's ES_info_length
             f.Add(pmt);
             OneOfEach(f);
         },
         0x0110, 1, 0},
        {"a PMT whose stream loop ends in a fragment keeps the whole entries",
         [](TsBuilder& f) {
             f.Add(PatPacket({{1, kPmtPid}}));
             Bytes pmt = PmtPacket(kPmtPid, kPcrPid,
                                   {{0x1B, kVideoPid}, {0x0F, kAudioPid}, {0xAA, 0x0195}});
             // Three streams give a length of 28; with 25, the loop has 25 - 13 = 12 bytes: two
             // entries of 5 and a fragment of 2. The CRC is not computed again, and the two whole
             // entries must still be found.
             pmt[7] -= 3;  // section_length: 2 bytes of the third entry are left
             f.Add(pmt);
             OneOfEach(f);
         },
         0x0110, 1, 1},
        {"a pointer_field past the packet is passed over",
         [](TsBuilder& f) {
             Bytes pat = PatPacket({{1, kPmtPid}});
             // Only 183 bytes follow the pointer_field, so 200 leads outside the packet. Without a
             // PAT the PMT is not followed either, hence the three zeros expected.
             pat[4] = 200;
             f.Add(pat);
             f.Add(PmtPacket(kPmtPid, kPcrPid, {{0x1B, kVideoPid}}));
             f.Video(Pts(1.0), kIdr);
         },
         0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TsBuilder f;
        c.build(f);
        f.Write(dir.File("t.ts"));
        ts188::TsReader reader;
        // The open succeeds in each case, also where nothing can be indexed.
        ASSERT_EQ(reader.Open(dir.File("t.ts").c_str(), 1), 0);
        EXPECT_EQ(reader.PmtPid(), c.pmtPid);
        EXPECT_EQ(reader.VideoCount(), c.video);
        EXPECT_EQ(reader.AudioCount(), c.audio);
    }
}

TEST(ReaderIndex, RepeatedPmtKeepsEachPairOnce) {
    TempDir dir;
    TsBuilder f;
    f.Add(PatPacket({{1, kPmtPid}}));
    for (int i = 0; i < 100; ++i) {
        // The same three streams arrive 100 times, but the list must stay at three while each
        // frame still makes an entry.
        f.Add(PmtPacket(kPmtPid, kPcrPid, {{0x1B, kVideoPid}, {0x0F, kAudioPid}, {0xAA, 0x0195}}));
        f.Video(Pts(1.0 + i * 0.04), kSlice);
    }
    f.Write(dir.File("t.ts"));
    ts188::TsReader reader;
    ASSERT_EQ(reader.Open(dir.File("t.ts").c_str(), 1), 0);
    const std::vector<ts188::PmtStream> streams = reader.Streams();
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(streams[0].type, 0x1Bu);
    EXPECT_EQ(streams[1].pid, kAudioPid);
    // A stream whose type is neither of the two indexed here is listed as well, in PMT order.
    EXPECT_EQ(streams[2].type, 0xAAu);
    EXPECT_EQ(reader.VideoCount(), 100u);
}

TEST(ReaderIndex, TimesAndScannedDuration) {
    TempDir dir;
    TsBuilder f;
    f.Tables();
    for (int i = 0; i <= 60; ++i) f.Video(Pts(10.0 + i), kSlice);
    // Audio runs from 10.1 s to 69.9 s, inside the video's 10 s to 70 s. A duration of 60.0 thus
    // comes from the video; the audio alone would give 59.8.
    for (int i = 0; i <= 598; ++i) f.Audio(Pts(10.1 + i * 0.1), Filler(20));
    f.Write(dir.File("t.ts"));
    Opened r(dir.File("t.ts"));
    ASSERT_EQ(r.result, 0);
    const Props p = Properties(r.handle);
    EXPECT_EQ(p.duration, 60.0);
    EXPECT_EQ(p.video, 61u);
    EXPECT_EQ(p.audio, 599u);
}

TEST(ReaderIndex, EntriesWithoutTime) {
    // No PTS, like another stream_id, repeats the previous entry's time;
    // a PES header that runs past its packet makes no entry.
    TempDir dir;
    TsBuilder f;
    f.Tables();
    f.Video(Pts(2.0), kSlice);
    // Without a PTS this entry takes over 2.0 from the one before.
    f.Pes(kVideoPid, Concat({PesHeader(0xE0, std::nullopt), kSlice}));
    f.Video(Pts(3.0), kSlice);
    // The 9.0 must not show up as a time: with stream_id 0xE1 the entry repeats 3.0.
    f.Pes(kVideoPid, Concat({PesHeader(0xE1, Pts(9.0)), kSlice}));
    Bytes bad =
        PesPackets(kVideoPid, Concat({PesHeader(0xE0, Pts(5.0)), kSlice}), f.Continuity(kVideoPid));
    // Byte 8 of the PES header, behind the 4 bytes of packet header. The header would then be 9 +
    // 200 bytes long, more than the packet's 184.
    bad[4 + 8] = 200;  // PES_header_data_length
    f.Add(bad);
    Bytes badAdaptation = PesPackets(kVideoPid, Concat({PesHeader(0xE0, Pts(6.0)), Filler(20)}),
                                     f.Continuity(kVideoPid));
    // 183 is the most that fits behind the length byte. With 184 the payload would start one byte
    // past the end, so this PES start makes no entry.
    badAdaptation[4] = 184;  // adaptation_field_length past the packet
    f.Add(badAdaptation);
    f.Video(Pts(4.0), kSlice);
    f.Write(dir.File("t.ts"));
    Opened r(dir.File("t.ts"));
    ASSERT_EQ(r.result, 0);
    // Five entries from seven PES packets: the two damaged ones, with 5.0 and 6.0, are missing.
    const double expected[] = {2.0, 2.0, 3.0, 3.0, 4.0};
    EXPECT_EQ(Properties(r.handle).video, std::size(expected));
    for (unsigned long i = 0; i < std::size(expected); ++i) {
        double time = -1;
        // With null for the buffer and the size, the call gives the time alone.
        EXPECT_EQ(TsReadGetVideoSample(r.handle, i, nullptr, nullptr, &time, nullptr), 0);
        EXPECT_EQ(time, expected[i]) << i;
    }
    // An unparsed stream_id keeps 9 header bytes out and its PTS in; the sample
    // ends at the passed-over packets.
    const Bytes unparsed = PesHeader(0xE1, Pts(9.0));
    EXPECT_EQ(VideoSample(r.handle, 3),
              Concat({Bytes(unparsed.begin() + 9, unparsed.end()), kSlice}));
}

// The key search follows the PES now (before, only its first packet was
// searched and the SEI-first frame was no key frame): the middle frame's flag
// is the search's verdict over its packets, see ReaderKeys.
TEST(ReaderIndex, KeyFlagOfSlicesInTheFirstPacket) {
    TempDir dir;
    // The IDR start code begins at 14 + 12 + 200 = 226 bytes into the PES packet, past the 184 of
    // the first transport packet, so the slice is seen only by a search that reads on.
    const Bytes seiFirst = Concat({Hex("00 00 00 01 09 10 00 00 01 06 05 FF"), Filler(200),
                                   Hex("00 00 01 65 88"), Filler(100)});
    TsBuilder f;
    f.Tables();
    f.Video(Pts(1.0), kIdr);
    f.Video(Pts(1.04), seiFirst);
    f.Video(Pts(1.08), kSlice);
    f.Write(dir.File("t.ts"));
    Opened r(dir.File("t.ts"));
    ASSERT_EQ(r.result, 0);
    // -1 marks the frame that this test leaves out; the loop skips it.
    const int expected[] = {1, -1, 0};
    for (unsigned long i = 0; i < 3; ++i) {
        if (expected[i] < 0) continue;
        int key = -1;
        EXPECT_EQ(TsReadGetVideoSample(r.handle, i, nullptr, nullptr, nullptr, &key), 0);
        EXPECT_EQ(key, expected[i]) << i;
    }
}

TEST(ReaderFetch, SampleBytesTimeAndKey) {
    TempDir dir;
    // 1000 bytes. With 14 of PES header they fill five packets and put 94 bytes in a sixth, so a
    // fetch has to join packets and leave out stuffing.
    const Bytes thousand = Concat({Hex("00 00 00 01 09 10 00 00 01 65"), Filler(990)});
    TsBuilder f;
    f.Tables();
    f.Video(Pts(1.0), thousand);
    // Lies between the two video frames in the file, so the first video sample also shows that
    // packets of another PID are left out.
    f.Audio(Pts(1.0), Filler(300));
    f.Video(Pts(1.04), kSlice);
    f.Write(dir.File("t.ts"));
    Opened r(dir.File("t.ts"));
    ASSERT_EQ(r.result, 0);
    double time = 0;
    int key = 0;
    const Bytes sample = VideoSample(r.handle, 0, &time, &key);
    EXPECT_EQ(sample, thousand);  // last packet's stuffing and the PES header are gone
    EXPECT_EQ(time, 1.0);
    EXPECT_EQ(key, 1);
    EXPECT_EQ(AudioSample(r.handle, 0), Filler(300));
    // Fetches in any order; a time-and-key request reads nothing and succeeds.
    EXPECT_EQ(VideoSample(r.handle, 1), kSlice);
    // Going back to the first sample after the second shows that a fetch does not depend on where
    // the previous one ended.
    EXPECT_EQ(VideoSample(r.handle, 0), thousand);
    EXPECT_EQ(TsReadGetVideoSample(r.handle, 1, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(ReaderFetch, AdtsHeaderOf48kHzAacLcIsSkipped) {
    TempDir dir;
    // The third byte decides: 0x4C holds the AAC LC profile and sampling index 3, 48 kHz, while
    // 0x50 below has index 4, 44.1 kHz. Both frames are 7 + 393 bytes long, the 400 that their
    // headers state.
    Bytes frame48 = Concat({Hex("FF F1 4C 80 32 1F FC"), Filler(393)});
    Bytes frame44 = Concat({Hex("FF F1 50 80 32 1F FC"), Filler(393)});
    TsBuilder f;
    f.Tables();
    f.Audio(Pts(1.0), frame48);
    f.Audio(Pts(1.02), frame44);
    f.Write(dir.File("t.ts"));
    Opened r(dir.File("t.ts"));
    ASSERT_EQ(r.result, 0);
    const Bytes a = AudioSample(r.handle, 0);
    EXPECT_EQ(a.size(), 393u);
    EXPECT_EQ(a, Bytes(frame48.begin() + 7, frame48.end()));
    // The 44.1 kHz frame keeps its 7 header bytes.
    EXPECT_EQ(AudioSample(r.handle, 1), frame44);
}

TEST(ReaderFetch, AdtsHeaderCutByThePacketEnd) {
    // The three bytes that the ADTS test looks at end the first packet: the
    // entry is made all the same; a 48 kHz header's skip runs past that
    // packet, which then adds nothing.
    TempDir dir;
    for (const uint8_t third : {uint8_t{0x4C}, uint8_t{0x50}}) {
        SCOPED_TRACE(static_cast<int>(third));
        // 14 bytes of PES header and 3 of ADTS header, 17 in all.
        const Bytes start = Concat({PesHeader(0xC0, Pts(1.0)), Bytes{0xFF, 0xF1, third}});
        // 4 + 180 bytes fill the second packet exactly, so it needs no stuffing.
        const Bytes rest = Concat({Hex("80 2E 7F FC"), Filler(180)});
        TsBuilder f;
        f.Tables();
        // 184 - 1 - 17 = 166 bytes of filling, the 1 being the length byte, push the third ADTS
        // byte to the very end of the packet.
        f.Packet(kAudioPid, true, start, Filler(184 - 1 - start.size()));
        f.Packet(kAudioPid, false, rest);
        // A further PES start, which ends the first sample.
        f.Audio(Pts(2.0), Filler(10));
        f.Write(dir.File("t.ts"));
        Opened r(dir.File("t.ts"));
        ASSERT_EQ(r.result, 0);
        ASSERT_EQ(Properties(r.handle).audio, 2u);
        const Bytes whole = Concat({Bytes{0xFF, 0xF1, third}, rest});
        // With 0x4C the first packet's 3 bytes are gone, but the header's other 4 bytes stay in
        // the sample: the skip does not carry over into the next packet. With 0x50 nothing is
        // skipped.
        EXPECT_EQ(AudioSample(r.handle, 0), third == 0x4C ? rest : whole);
        EXPECT_EQ(AudioSample(r.handle, 1), Filler(10));
    }
}

TEST(ReaderFetch, PacketsWithoutPayloadAddNothing) {
    // Clock-only packets on the video PID (adaptation_field_control 2, as
    // constant-rate muxers write them) and a reserved control 0 between the
    // packets of one PES packet.
    TempDir dir;
    // 611 bytes and 14 of PES header make four packets, which leaves room to put others between
    // them.
    const Bytes es = Concat({Hex("00 00 00 01 09 10 00 00 01 65 88"), Filler(600)});
    TsBuilder f;
    f.Add(PatPacket({{1, kPmtPid}}));
    f.Add(PmtPacket(kPmtPid, kVideoPid, {{0x1B, kVideoPid}}));
    const Bytes pes =
        PesPackets(kVideoPid, Concat({PesHeader(0xE0, Pts(1.0)), es}), f.Continuity(kVideoPid));
    Bytes reserved = Packet(kVideoPid, false, Filler(184, 5));
    // Clears both adaptation_field_control bits. The packet still holds 184 bytes of filler, which
    // would show up in the sample if it were read as payload.
    reserved[3] &= 0xCF;
    // The PES goes in as packet 1, packet 2, then packets 3 and 4, with a clock or reserved packet
    // behind each piece.
    f.Add(Bytes(pes.begin(), pes.begin() + kPacket));
    f.Add(PcrPacket(kVideoPid));
    f.Add(Bytes(pes.begin() + kPacket, pes.begin() + 2 * kPacket));
    f.Add(reserved);
    f.Add(Bytes(pes.begin() + 2 * kPacket, pes.end()));
    f.Add(PcrPacket(kVideoPid));
    f.Video(Pts(1.04), kSlice);
    f.Write(dir.File("t.ts"));
    Opened r(dir.File("t.ts"));
    ASSERT_EQ(r.result, 0);
    ASSERT_EQ(Properties(r.handle).video, 2u);
    EXPECT_EQ(VideoSample(r.handle, 0), es);
    EXPECT_EQ(VideoSample(r.handle, 1), kSlice);
}

TEST(ReaderFetch, IndexAtCountFailsAndLeavesOutputs) {
    TempDir dir;
    SmallFile().Write(dir.File("t.ts"));
    Opened r(dir.File("t.ts"));
    ASSERT_EQ(r.result, 0);
    // Markers in all the outputs; the checks below expect them unchanged after three failed
    // fetches.
    unsigned char buffer[4] = {1, 2, 3, 4};
    unsigned long size = 77;
    double time = 7.5;
    int key = 3;
    // The file has 3 video and 2 audio entries, so these are the first indexes past the end. The
    // largest 32-bit index below must fail in the same way and not wrap round.
    EXPECT_EQ(TsReadGetVideoSample(r.handle, 3, buffer, &size, &time, &key), E_FAIL);
    EXPECT_EQ(TsReadGetAudioSample(r.handle, 2, buffer, &size, &time), E_FAIL);
    EXPECT_EQ(TsReadGetVideoSample(r.handle, 0xFFFFFFFFul, buffer, &size, &time, &key), E_FAIL);
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(time, 7.5);
    EXPECT_EQ(key, 3);
    EXPECT_EQ(buffer[0], 1);
    // The last valid index succeeds, so the failures above come from the index and not from the
    // file.
    EXPECT_EQ(TsReadGetVideoSample(r.handle, 2, nullptr, &size, &time, &key), 0);
}

TEST(ReaderFetch, LastSampleRunsToTheEndOfTheFile) {
    TempDir dir;
    const Bytes tail = Filler(1500, 9);
    TsBuilder f = SmallFile();
    // The fourth video frame, index 3. No later video start follows to end it, so the fetch runs
    // on through the packets added below.
    f.Video(Pts(1.2), tail);
    f.Add(PcrPacket(kPcrPid));
    // Other PIDs and a continuation packet whose adaptation field points past
    // the packet: neither adds bytes.
    Bytes broken = PesPackets(kVideoPid, Filler(100), f.Continuity(kVideoPid));
    // Removes the unit start bit but keeps 0x10, the upper part of PID 0x1011, so the packet still
    // counts as video.
    broken[1] = 0x10;  // no unit start
    // More than the 183 that fit, so the packet has no payload to add.
    broken[4] = 190;
    f.Add(broken);
    f.Add(SummaryPacket(1.0, 4, 2));
    f.Write(dir.File("t.ts"));
    ts188::TsReader reader;
    ASSERT_EQ(reader.Open(dir.File("t.ts").c_str(), 1), 0);
    uint64_t size = 0;
    ASSERT_EQ(reader.FetchVideoSample(3, nullptr, &size, nullptr, nullptr), 0);
    // An exact match shows that the clock packet, the broken packet and the summary behind the
    // frame added no bytes.
    ASSERT_EQ(size, tail.size());
    Bytes out(size);
    ASSERT_EQ(reader.FetchVideoSample(3, out.data(), &size, nullptr, nullptr), 0);
    EXPECT_EQ(out, tail);
}

// Values from the host that the muxer can't represent: codec values outside
// their enumerations, frame times that are not finite or whose PTS would
// leave its 33 bits, callback blocks beyond 32 bits, counts beyond the
// summary's fields, resume numbers that are not positive.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>

#include "mux/program_tables.h"
#include "mux/writer_fixture.h"
#include "ts188.h"

using namespace ts188;
using namespace ts188test;

namespace {

// Ten bytes of video and four of audio each fit a single transport packet, which lets the tests
// below find a frame as one packet at a known place.
const Bytes kVideo = Hex("00 00 00 01 09 10 22 22 22 22");
const Bytes kAudio = Hex("FF F1 11 11");
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// 8589934592 is 2^33, the number of values a 33-bit PTS can take at 90 kHz, so this time itself is
// already out of range.
constexpr double kPtsRangeSeconds = 8589934592.0 / 90000.0;  // 95443.7176... s

// Reads the PTS of a packet that must start a PES packet carrying one. The payload fills the end
// of the packet, so its start is counted back from there, and the PTS lies 9 bytes in. Its 33 bits
// are spread over five bytes as 3, 8, 7, 8 and 7 bits, with marker bits masked or shifted away.
int64_t PtsOf(const uint8_t* packet) {
    const PacketInfo info = Describe(packet);
    const uint8_t* p = packet + kPacketSize - info.payloadLength + 9;
    return (int64_t(p[0] & 0x0E) << 29) | (int64_t(p[1]) << 22) | (int64_t(p[2] >> 1) << 15) |
           (int64_t(p[3]) << 7) | (p[4] >> 1);
}

}  // namespace

TEST(HostValues, CodecsOutsideTheEnumerationsAreRefused) {
    TempDir dir;
    const std::string record = dir.File("rec.ts");
    void* h = nullptr;
    ASSERT_EQ(TsCreate(record.c_str(), nullptr, nullptr, nullptr, nullptr, &h, nullptr, nullptr, 0), 0);
    // Valid values go in first, so that the file can show whether a refused call changed them.
    ASSERT_EQ(TsSetType(h, CODECTYPE_MPEG2), 0);
    ASSERT_EQ(TsSetAudioType(h, AUDIOCODECTYPE_MPEG), 0);
    for (int v : {-1, 3, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(TsSetType(h, static_cast<CODECTYPE>(v)), E_FAIL);
    }
    for (int v : {-1, 2, 3, INT_MAX}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(TsSetAudioType(h, static_cast<AUDIOCODECTYPE>(v)), E_FAIL);
    }
    // One frame is enough to bring out the tables. The cast is needed because the exported
    // function takes a pointer to non-const data.
    EXPECT_EQ(TsWriteAudio(h, 0, const_cast<uint8_t*>(kAudio.data()), kAudio.size(), 0), 0);
    ASSERT_EQ(TsDestroy(h), 0);
    const Bytes file = ReadFile(record);
    ASSERT_GE(file.size(), 2 * kPacketSize);
    // The PMT is the second packet. Its first stream type follows 4 bytes of packet header, 1
    // pointer byte and 12 bytes of section header, hence 17; the next is one 5-byte stream entry
    // later, at 22.
    EXPECT_EQ(file[188 + 17], 0x02);  // the PMT keeps the last values set
    EXPECT_EQ(file[188 + 22], 0x03);
}

TEST(HostValues, FrameTimesOutsideThePtsRangeAreRefusedAndWriteNothing) {
    struct Frame {
        bool video;
        double time, shift;
    };
    struct Case {
        const char* name;
        std::optional<Frame> first;  // fixes the time base when given
        Frame frame;
        bool accepted;
        double pts = 0;  // final time in seconds when accepted; -1: in range, not exact
    };
    const Frame audio5{false, 5.0, 0.0};
    // With audio at 5.0 s placed at 0.09 s, a time t comes out as t - 4.91 plus its shift. So 4.5
    // gives -0.41 and is refused, a shift of 0.5 brings it back to 0.09, and 4.91 lands on 0, the
    // lowest time accepted.
    const Case cases[] = {
        // Before the time base is fixed: the frame would fix it.
        {"video NaN", {}, {true, kNaN, 0}, false},
        {"audio NaN", {}, {false, kNaN, 0}, false},
        {"video +inf", {}, {true, kInf, 0}, false},
        {"audio -inf", {}, {false, -kInf, 0}, false},
        {"video NaN shift", {}, {true, 1.0, kNaN}, false},
        {"audio inf shift", {}, {false, 1.0, kInf}, false},
        {"video shift below 0", {}, {true, 1.0, -0.1}, false},
        {"audio shift past the range", {}, {false, 1.0, kPtsRangeSeconds}, false},
        {"video huge time: its own base", {}, {true, 1.7e15, 0}, true, -1},  // 0.09 to 0.25 s
        {"audio negative time: its own base", {}, {false, -3.0, 0}, true, 0.09},
        // After audio at 5.0 fixed it at 0.09.
        {"video NaN later", audio5, {true, kNaN, 0}, false},
        {"audio -inf later", audio5, {false, -kInf, 0}, false},
        {"video 0.5 s older than audio", audio5, {true, 4.5, 0}, false},
        {"video lagging, with headroom", audio5, {true, 4.5, 0.5}, true, 0.09},
        {"video exactly at 0", audio5, {true, 5.0 - 0.09, 0}, true, 0.0},
        {"audio before the first", audio5, {false, 4.0, 0}, false},
        {"video 1.7e15 s", audio5, {true, 1.7e15, 0}, false},
        {"audio past the range", audio5, {false, 5.0 + kPtsRangeSeconds, 0}, false},
        {"video near the end", audio5, {true, 5.0 + 95443.0, 0}, true, 95443.09},
        {"video shift past the range", audio5, {true, 5.0, kPtsRangeSeconds}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualWriter m;
        auto write = [&m](const Frame& f) {
            return f.video ? m.writer.WriteVideo(f.time, kVideo.data(), 10, 1, f.shift)
                           : m.writer.WriteAudio(f.time, kAudio.data(), 4, f.shift);
        };
        if (c.first) {
            ASSERT_TRUE(write(*c.first));
        }
        // Drains what the first frame delivered, so that blocks taken after this belong to the
        // frame under test.
        const size_t before = m.TakeBlocks().size();
        EXPECT_EQ(write(c.frame), c.accepted);
        const std::vector<Bytes> blocks = m.TakeBlocks();
        const PesPacketizer& pes = c.frame.video ? m.writer.VideoPes() : m.writer.AudioPes();
        // Frames are counted per stream: after the first audio frame, an audio case starts from 1
        // and a video case from 0.
        const uint64_t framesBefore = (c.first && c.first->video == c.frame.video) ? 1u : 0u;
        if (!c.accepted) {
            EXPECT_TRUE(blocks.empty());
            EXPECT_EQ(pes.FrameCount(), framesBefore);
            if (!c.first) {
                // A refused first frame fixed nothing: the next one starts the
                // stream, its tables first, at 0.09 s with its own shift.
                ASSERT_TRUE(m.writer.WriteVideo(2.0, kVideo.data(), 10, 1, 0.25));
                const std::vector<Bytes> next = m.TakeBlocks();
                ASSERT_EQ(next.size(), 1u);
                EXPECT_EQ(Pids(next[0]), (std::vector<uint16_t>{0x0000, 0x0110, 0x0100, 0x1011}));
                // 0.09 s plus the shift of 0.25 s is 0.34 s, or 30600 ticks. The video packet is
                // the fourth, behind the two tables and the clock packet.
                EXPECT_NEAR(double(PtsOf(next[0].data() + 3 * kPacketSize)), 0.34 * 90000.0, 1.0);
            }
            continue;
        }
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(pes.FrameCount(), framesBefore + 1);
        EXPECT_EQ(before, c.first ? 1u : 0u);
        // Counted from the end, because a first frame has the tables ahead of it in the same
        // block.
        const size_t at = blocks[0].size() - kPacketSize;  // the frame's one packet
        // Near 1.7e15 neighbouring doubles are 0.25 s apart, too coarse to hold an offset of 0.09
        // s, so only a range can be checked.
        if (c.pts < 0) {
            EXPECT_GE(pes.EndTime(), 0.0);
            EXPECT_LT(pes.EndTime(), 0.25);
            continue;
        }
        EXPECT_NEAR(pes.EndTime(), c.pts, 1e-6);
        EXPECT_NEAR(double(PtsOf(blocks[0].data() + at)), c.pts * 90000.0, 1.0);
    }
}

// The C functions report the same refusals as E_FAIL. The two calls before the audio at 5.0 must
// not fix the time base, and the last call shows that the handle still works after four refusals.
TEST(HostValues, TimesAreCheckedThroughTheExportedFunctions) {
    void* h = nullptr;
    ASSERT_EQ(TsCreate(nullptr, nullptr, nullptr, nullptr, nullptr, &h, nullptr, nullptr, 0), 0);
    uint8_t* video = const_cast<uint8_t*>(kVideo.data());
    uint8_t* audio = const_cast<uint8_t*>(kAudio.data());
    EXPECT_EQ(TsWriteVideo(h, kNaN, video, 10, 1, 0), E_FAIL);
    EXPECT_EQ(TsWriteAudio(h, 0, audio, 4, -kInf), E_FAIL);
    EXPECT_EQ(TsWriteAudio(h, 5.0, audio, 4, 0), 0);
    EXPECT_EQ(TsWriteVideo(h, 4.5, video, 10, 1, 0), E_FAIL);
    EXPECT_EQ(TsWriteVideo(h, 1.7e15, video, 10, 1, 0), E_FAIL);
    EXPECT_EQ(TsWriteVideo(h, 5.04, video, 10, 1, 0), 0);
    EXPECT_EQ(TsDestroy(h), 0);
}

// The callback's size is 32 bits wide: a frame whose block could pass that
// is refused before a byte of it is read (the data here is only 10 bytes).
TEST(HostValues, VideoFrameBeyondA32BitBlockIsRefused) {
    ManualWriter m;
    ASSERT_TRUE(m.writer.WriteAudio(0, kAudio.data(), 4, 0));
    m.TakeBlocks();
    // 4203584512 bytes fill 22845568 payloads of 184 bytes, which makes 4294966784 bytes of
    // packets, only 512 short of 2^32, before the PES header and any pending packets are added.
    // With 0xFFFFFFFF, a packet total kept in 32 bits would wrap round to a smaller number.
    for (uint32_t size : {4203584512u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(m.writer.WriteVideo(0.04, kVideo.data(), size, 1, 0));
    }
    EXPECT_TRUE(m.TakeBlocks().empty());
    EXPECT_EQ(m.writer.VideoPes().FrameCount(), 0u);
    // The same time is accepted with the true size, so the refusals left nothing behind.
    EXPECT_TRUE(m.writer.WriteVideo(0.04, kVideo.data(), 10, 1, 0));
    EXPECT_EQ(m.TakeBlocks().size(), 1u);
}

TEST(HostValues, SummaryCountsBeyondTheirFieldsShowTheFieldsLargestValue) {
    uint8_t p[kPacketSize];
    // Cut to 32 bits, 5000000000 would read as 705032704; the field holds its maximum instead. The
    // second count is exactly the largest that fits.
    BuildSummary(1.5, 5000000000ull, 0xFFFFFFFFull, p);
    EXPECT_EQ(Bytes(p + 21, p + 29), Hex("FF FF FF FF FF FF FF FF"));
    BuildSummary(1.5, 0x80000001ull, 7, p);  // past 2^31: still the count itself
    // Both counts are stored low byte first, four bytes each.
    EXPECT_EQ(Bytes(p + 21, p + 29), Hex("01 00 00 80 07 00 00 00"));
}

TEST(HostValues, ResumeNumbersThatAreNotPositiveNumberAsWithoutResume) {
    struct Case {
        const char* sequence;
        uint32_t first;
    };
    // A positive number resumes at the one after it, so 41 gives 42. Adding one to -2 would give
    // -1, which no unsigned segment number can hold.
    const Case cases[] = {{"-2", 1}, {"0", 1}, {"text", 1}, {"", 1}, {"-0", 1},
                          {"+7", 8}, {" 41", 42}, {"999999999", 1000000000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sequence);
        TempDir dir;
        {
            // The inner block closes the stream, so the whole playlist is on disk before Open
            // reads it.
            std::ofstream old(dir.File("live.m3u8"), std::ios::binary);
            old << "#EXTM3U\r\n#EXT-X-TARGETDURATION:3\r\n#EXT-X-MEDIA-SEQUENCE:" << c.sequence
                << "\r\n#EXTINF:3,\r\nhttp://192.0.2.7/cam5.ts\r\n";
        }
        TsWriter w(TsWriter::ClockDrive::kCaller);
        ASSERT_TRUE(w.Open(nullptr, dir.File("cam.ts").c_str(), dir.File("live.m3u8").c_str(),
                           "/cam", "192.0.2.7", nullptr, nullptr, 1));
        EXPECT_EQ(w.WithSegments([](SegmentOutput& o) { return o.FirstSegmentNumber(); }), c.first);
        // The number goes between the name and its extension, as in cam42.ts, and the file exists
        // before any frame is written.
        EXPECT_TRUE(FileExists(dir.File("cam" + std::to_string(c.first) + ".ts")));
        EXPECT_TRUE(w.Finish());
    }
}

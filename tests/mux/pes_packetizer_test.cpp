/*
 * Feeds made-up frames to the PES packetizer and compares the 188-byte transport packets that come
 * out with layouts, headers and payloads worked out by hand. Frame builds the input, WriteAudio or
 * WriteVideo gathers one frame's packets into a block, LayoutOf reads back how the bytes were
 * split, and PesPayload joins them again without headers and stuffing. A Pes carries continuity
 * counters, frame counts and times from call to call, so the table-driven cases build a fresh one
 * each. The last two tests also go through a whole writer, whose first block opens with three
 * other packets ahead of the frame's.
 */
#include "mux/pes_packetizer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mux/writer_fixture.h"

using namespace ts188;
using namespace ts188test;

namespace {

// (adaptation_field_length or -1, frame bytes carried) per packet.
using Layout = std::vector<std::pair<int, int>>;

// Frame bytes carried by each packet of one PES packet: the first packet's
// payload less the PES header and, when present, the inserted delimiter.
Layout LayoutOf(const Bytes& block, int firstExtra) {
    Layout out;
    bool first = true;
    for (const PacketInfo& p : DescribeAll(block)) {
        // The 14 bytes are the 9 fixed bytes of the PES header plus a 5-byte PTS. A one-byte frame
        // gives a payload of 15, so 1 is left. The block must hold a single PES packet, since only
        // its first packet is reduced.
        int frameBytes = p.payloadLength - (first ? 14 + firstExtra : 0);
        out.emplace_back(p.adaptationLength, frameBytes);
        first = false;
    }
    return out;
}

// The 0xAB filler can't form a start code, so the prefix alone decides what the packetizer
// recognises. A prefix longer than n is cut to n bytes.
Bytes Frame(size_t n, const Bytes& prefix = {}) {
    Bytes f(n, 0xAB);
    for (size_t i = 0; i < prefix.size() && i < n; ++i) f[i] = prefix[i];
    return f;
}

// One packetizer per stream; each frame's packets collected in one block,
// as the callback receives them.
struct Pes {
    PesPacketizer video{PesPacketizer::Stream::kVideo};
    PesPacketizer audio{PesPacketizer::Stream::kAudio};
    bool h264 = true;
};

// The default time of 0.09 s is the one whose PTS bytes HeaderPtsAndAudioExample spells out. The
// packets are copied as they are handed over, and m keeps its counters for the next call.
Bytes WriteAudio(Pes& m, const Bytes& frame, double t = 0.09) {
    Bytes out;
    m.audio.PacketizeAudio(t, frame.data(), static_cast<uint32_t>(frame.size()),
                           [&out](const uint8_t* p) { out.insert(out.end(), p, p + kPacketSize); });
    return out;
}

Bytes WriteVideo(Pes& m, const Bytes& frame, int key, double t = 0.09) {
    Bytes out;
    m.video.PacketizeVideo(t, frame.data(), static_cast<uint32_t>(frame.size()), key, m.h264,
                           [&out](const uint8_t* p) { out.insert(out.end(), p, p + kPacketSize); });
    return out;
}

// Frame bytes as they appear in the PES payload (PES header skipped).
Bytes PesPayload(const Bytes& block) {
    Bytes out;
    bool first = true;
    for (size_t i = 0; i < block.size(); i += kPacketSize) {
        const PacketInfo info = Describe(block.data() + i);
        // Stuffing sits between the packet header and the payload, so the payload is found by
        // counting back from the packet's end: with 15 payload bytes it starts at 173, and the
        // frame byte of a first packet at 187.
        size_t start = kPacketSize - info.payloadLength + (first ? 14 : 0);
        out.insert(out.end(), block.begin() + i + start, block.begin() + i + kPacketSize);
        first = false;
    }
    return out;
}

}  // namespace

// A packet has 184 bytes after its 4-byte header, so the first holds 170 frame bytes and the
// following ones 184. The adaptation length doesn't count its own length byte: 169 frame bytes
// leave one byte over, giving length 0, while 170 leave none, giving -1. For 183, the second
// packet carries 13 bytes and 184 - 13 - 1 = 170.
TEST(PesPacketizer, SplitTableWithoutDelimiter) {
    const std::pair<size_t, Layout> cases[] = {
        {1, {{168, 1}}},
        {169, {{0, 169}}},
        {170, {{-1, 170}}},
        {183, {{-1, 170}, {170, 13}}},
        {184, {{-1, 170}, {169, 14}}},
        {185, {{-1, 170}, {168, 15}}},
        {400, {{-1, 170}, {-1, 184}, {137, 46}}},
        // following packets starting with r bytes left: n = 170 + r
        {171, {{-1, 170}, {182, 1}}},
        {339, {{-1, 170}, {14, 169}}},
        {340, {{-1, 170}, {13, 170}}},
        {353, {{-1, 170}, {0, 183}}},
        {354, {{-1, 170}, {-1, 184}}},
        {355, {{-1, 170}, {-1, 184}, {182, 1}}},
        {570, {{-1, 170}, {-1, 184}, {-1, 184}, {151, 32}}},
    };
    for (const auto& [n, expected] : cases) {
        Pes m;
        const Bytes block = WriteAudio(m, Frame(n));
        EXPECT_EQ(LayoutOf(block, 0), expected) << "n = " << n;
        EXPECT_EQ(PesPayload(block), Frame(n)) << "n = " << n;
    }
}

// The inserted 6 bytes take the place of frame bytes in the first packet, whose stuffing is still
// that of the bare frame. With n = 7 the adaptation length is 184 - 14 - 7 - 1 = 162, one frame
// byte stays and the other 6 move to a second packet, although everything would have fitted in
// one.
TEST(PesPacketizer, SplitTableWithInsertedDelimiter) {
    const std::pair<size_t, Layout> cases[] = {
        {6, {{163, 0}, {177, 6}}},
        {7, {{162, 1}, {177, 6}}},
        {169, {{0, 163}, {177, 6}}},
        {170, {{-1, 164}, {177, 6}}},
        {171, {{-1, 164}, {176, 7}}},
        {400, {{-1, 164}, {-1, 184}, {131, 52}}},
    };
    const Bytes keyStart = Hex("00 00 01 65");
    for (const auto& [n, expected] : cases) {
        Pes m;
        const Bytes frame = Frame(n, keyStart);
        const Bytes block = WriteVideo(m, frame, 1);
        EXPECT_EQ(LayoutOf(block, 6), expected) << "n = " << n;
        Bytes expectedPayload = Hex("00 00 00 01 09 10");
        expectedPayload.insert(expectedPayload.end(), frame.begin(), frame.end());
        EXPECT_EQ(PesPayload(block), expectedPayload) << "n = " << n;
    }
}

TEST(PesPacketizer, DelimiterRules) {
    struct Case {
        const char* start;
        int codec;
        int key;
        const char* inserted;  // "" for none
    };
    const Case cases[] = {
        {"00 00 00 01 67 42", CODECTYPE_H264, 1, "00 00 00 01 09 10"},
        {"00 00 01 41 9A 00", CODECTYPE_H264, 0, "00 00 00 01 09 30"},
        {"00 00 00 01 09 10", CODECTYPE_H264, 1, ""},
        {"00 00 01 09 F0 00", CODECTYPE_H264, 0, ""},
        {"00 00 01 29 F0 00", CODECTYPE_H264, 0, "00 00 00 01 09 30"},  // whole byte compared
        {"AB 00 00 01 65 00", CODECTYPE_H264, 1, ""},                   // no start code
        {"00 00 00 01 65 00", CODECTYPE_MPEG2, 1, ""},
        {"00 00 00 01 26 01", CODECTYPE_HEVC, 1, ""},
    };
    for (const Case& c : cases) {
        Pes m;
        // The packetizer only learns whether the stream is H.264, so the MPEG-2 and HEVC rows both
        // run with the flag false.
        m.h264 = c.codec == CODECTYPE_H264;
        const Bytes frame = Frame(300, Hex(c.start));
        Bytes expected = Hex(c.inserted);
        expected.insert(expected.end(), frame.begin(), frame.end());
        EXPECT_EQ(PesPayload(WriteVideo(m, frame, c.key)), expected) << c.start;
    }
}

TEST(PesPacketizer, SixteenByteKeyFrameTakesTwoPackets) {
    Pes m;
    const Bytes frame = Frame(16, Hex("00 00 00 01 67 42 00 1F"));
    // First packet: 184 - 14 - 16 - 1 = 153 of adaptation, then the 6 delimiter bytes and 10 of
    // the frame. The remaining 6 bytes need 177 in the second.
    EXPECT_EQ(LayoutOf(WriteVideo(m, frame, 1), 6), (Layout{{153, 10}, {177, 6}}));
}

TEST(PesPacketizer, FramesTooShortForTheDelimiterArithmeticStayWhole) {
    // 5 bytes: PES header, delimiter and all frame bytes in one valid packet.
    for (const char* hex : {"00 00 01 65", "00 00 01 65 88", "00 00 00 01 65 88 84 00"}) {
        Pes m;
        const Bytes frame = Hex(hex);
        const Bytes block = WriteVideo(m, frame, 1);
        // PesPayload walks the block in whole packets and would read past its end if the last one
        // were short, hence the assertion first.
        ASSERT_EQ(block.size() % kPacketSize, 0u);
        Bytes expected = Hex("00 00 00 01 09 10");
        expected.insert(expected.end(), frame.begin(), frame.end());
        EXPECT_EQ(PesPayload(block), expected) << hex;
        for (const PacketInfo& p : DescribeAll(block)) {
            if (p.adaptationLength >= 0) {
                // 188 bytes less the 4-byte header and the length byte leave 183 as the largest
                // adaptation length that fits.
                EXPECT_LE(p.adaptationLength, 183);
            }
        }
    }
}

// Each frame is a delimiter, a picture parameter set and a slice. Because it already starts with a
// delimiter none is inserted, and any difference in the payload comes from the drop alone.
TEST(PesPacketizer, ParameterSetDropOfNonKeyFrames) {
    const Bytes aud = Hex("00 00 00 01 09 30");
    const Bytes pps = Hex("00 00 00 01 68 EE 3C 80");
    struct Case {
        const char* slice;
        int key;
        bool dropped;
    };
    const Case cases[] = {
        {"00 00 00 01 41 9A", 0, true},
        {"00 00 01 41 9A 22", 0, true},  // three-byte start code before the slice
        {"00 00 00 01 41 9A", 1, false},  // key frames keep their parameter sets
        {"AB AB AB AB AB AB", 0, false},  // no start code after it: nothing dropped
    };
    for (const Case& c : cases) {
        Bytes frame = aud;
        frame.insert(frame.end(), pps.begin(), pps.end());
        const Bytes slice = Frame(250, Hex(c.slice));
        frame.insert(frame.end(), slice.begin(), slice.end());
        Bytes expected = aud;
        if (!c.dropped) expected.insert(expected.end(), pps.begin(), pps.end());
        expected.insert(expected.end(), slice.begin(), slice.end());
        Pes m;
        EXPECT_EQ(PesPayload(WriteVideo(m, frame, c.key)), expected) << c.slice << " key " << c.key;
    }
}

TEST(PesPacketizer, DropAndDelimiterTogether) {
    // Not starting with a delimiter, yet matching the drop: the delimiter,
    // then bytes 0-5, then the slice.
    Bytes frame = Hex("00 00 01 41 77 77 00 00 00 01 68 EE 00 00 01 41");
    const Bytes tail = Frame(200, {});
    frame.insert(frame.end(), tail.begin(), tail.end());
    Bytes expected = Hex("00 00 00 01 09 30 00 00 01 41 77 77 00 00 01 41");
    expected.insert(expected.end(), tail.begin(), tail.end());
    Pes m;
    EXPECT_EQ(PesPayload(WriteVideo(m, frame, 0)), expected);
}

TEST(PesPacketizer, HeaderPtsAndAudioExample) {
    uint8_t pts[5];
    PutPts(pts, To90kHz(0.09));
    // 0.09 s is 8100 ticks of 90 kHz. The last two bytes carry its low 14 bits, each group of 7 or
    // 8 around marker bits: 8100 >> 7 = 63 (0x3F), and the remaining 36 becomes 36 * 2 + 1 = 0x49.
    EXPECT_EQ(Bytes(pts, pts + 5), Hex("21 00 01 3F 49"));
    PutPts(pts, To90kHz(1.0));
    EXPECT_EQ(Bytes(pts, pts + 5), Hex("21 00 05 BF 21"));

    Pes m;
    const Bytes frame = Frame(100);
    const Bytes block = WriteAudio(m, frame);
    ASSERT_EQ(block.size(), kPacketSize);
    // PID 0x010F with the payload start flag, then 0x30 for adaptation field plus payload at
    // counter 0. 100 frame bytes and the 14-byte header leave 70, so the length is 69 (0x45): one
    // flags byte and the 68 bytes of 0xFF checked next.
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 6), Hex("47 41 0F 30 45 00"));
    EXPECT_EQ(Bytes(block.begin() + 6, block.begin() + 74), Bytes(68, 0xFF));
    // The PES length 0x6C is 108: the 100 frame bytes plus the 8 header bytes that follow the
    // length field.
    EXPECT_EQ(Bytes(block.begin() + 74, block.begin() + 88),
              Hex("00 00 01 C0 00 6C 81 80 05 21 00 01 3F 49"));

    const Bytes video = WriteVideo(m, Frame(400, Hex("00 00 00 01 09 10")), 1);
    EXPECT_EQ(Bytes(video.begin() + 4, video.begin() + 18),
              Hex("00 00 01 E0 00 00 81 80 05 21 00 01 3F 49"));  // unbounded length
    // PID 0x1011 with the payload start flag (0x40) set in the first packet only; the second
    // packet, checked next, has it clear.
    EXPECT_EQ(Bytes(video.begin(), video.begin() + 3), Hex("47 50 11"));
    EXPECT_EQ(Bytes(video.begin() + 188, video.begin() + 191), Hex("47 10 11"));
}

TEST(PesPacketizer, ContinuityRunsAcrossFrames) {
    Pes m;
    for (int i = 0; i < 14; ++i) WriteAudio(m, Frame(10));  // one packet each
    // Continuity() is the counter the next packet will get: 14 packets used 0 to 13. The 400-byte
    // frame then takes three packets and crosses the 4-bit wrap from 15 to 0.
    EXPECT_EQ(m.audio.Continuity(), 14);
    const auto packets = DescribeAll(WriteAudio(m, Frame(400)));
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].cc, 14);
    EXPECT_EQ(packets[1].cc, 15);
    EXPECT_EQ(packets[2].cc, 0);
    EXPECT_EQ(Describe(WriteAudio(m, Frame(10)).data()).cc, 1);
    EXPECT_EQ(m.video.Continuity(), 0);  // each stream has its own counter
}

TEST(PesPacketizer, EmptyFrameIsCountedTimedAndDelivered) {
    Pes m;
    EXPECT_TRUE(WriteAudio(m, {}, 0.5).empty());
    EXPECT_TRUE(WriteAudio(m, {}, 0.7).empty());
    EXPECT_EQ(m.audio.FrameCount(), 2);
    EXPECT_EQ(m.audio.StartTime(), 0.5);
    EXPECT_EQ(m.audio.EndTime(), 0.7);

    ManualWriter w;
    w.writer.WriteAudio(0.5, nullptr, 0, 0);
    w.writer.WriteAudio(0.7, nullptr, 0, 0);
    auto blocks = w.TakeBlocks();
    ASSERT_EQ(blocks.size(), 2u);
    // The three packets are sent even though the first frame is empty, and none of them is on the
    // audio PID 0x010F.
    EXPECT_EQ(Pids(blocks[0]), (std::vector<uint16_t>{0x0000, 0x0110, 0x0100}));
    EXPECT_TRUE(blocks[1].empty());  // a call of length 0
    EXPECT_EQ(w.writer.AudioPes().FrameCount(), 2);
}

TEST(PesPacketizer, VideoFrameLargerThanTheFrameBufferArrivesWhole) {
    ManualWriter m;
    // By the split rule this takes 1 + 22,826 = 22,827 packets: 170 bytes in the first, 22,825
    // full ones, and 30 bytes in the last.
    const size_t n = 4200000;  // more than 22,059 packets
    // Starting with a delimiter keeps the packetizer from inserting one, so the payload can be
    // compared with the frame itself.
    Bytes frame = Frame(n, Hex("00 00 00 01 09 10"));
    m.writer.WriteVideo(0.0, frame.data(), static_cast<uint32_t>(n), 1, 0);
    auto blocks = m.TakeBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_GT(blocks[0].size(), 22059u * kPacketSize);
    const Bytes frameBlock(blocks[0].begin() + 3 * kPacketSize, blocks[0].end());  // after the tables
    EXPECT_EQ(PesPayload(frameBlock), frame);
}

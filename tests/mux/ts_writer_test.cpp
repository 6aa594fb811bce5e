/*
 * Tests the muxer as a whole with a hand-driven clock. Frames go in through WriteAudio and
 * WriteVideo, and the resulting packets are read back as blocks given to the callback, as a record
 * file, or as both. Packets made by a tick wait for the next frame and leave in the same block, so
 * a test sees them only after another write. Record files are read after Finish.
 */
#include "mux/ts_writer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "mux/program_tables.h"
#include "mux/writer_fixture.h"

using namespace ts188;
using namespace ts188test;

namespace {
const Bytes kAudioFrame(100, 0x11);
// Begins with a start code and an access unit delimiter. At 500 bytes it fills three packets,
// while the audio frame fits in one; the expected PID lists depend on both.
const Bytes kVideoFrame = [] {
    Bytes f(500, 0x22);
    const Bytes aud = Hex("00 00 00 01 09 10");
    std::copy(aud.begin(), aud.end(), f.begin());
    return f;
}();

// PTS of the PES packet that starts at `packet`, in 90 kHz ticks.
int64_t PtsOf(const uint8_t* packet) {
    const PacketInfo info = Describe(packet);
    // Counting back from the packet's end skips the header and any adaptation field, whatever its
    // length.
    const uint8_t* pes = packet + kPacketSize - info.payloadLength;
    const uint8_t* p = pes + 9;
    // The 33 bits are spread over five bytes as 3, 8, 7, 8 and 7 bits; the masks and shifts drop
    // the marker bits between them.
    return (int64_t(p[0] & 0x0E) << 29) | (int64_t(p[1]) << 22) | (int64_t(p[2] >> 1) << 15) |
           (int64_t(p[3]) << 7) | (p[4] >> 1);
}
}  // namespace

TEST(TsWriter, TimeBaseIsSharedAndShiftsComeFromFirstCalls) {
    ManualWriter m;
    m.writer.WriteAudio(5.0, kAudioFrame.data(), 100, 0.0);
    m.writer.WriteVideo(5.04, kVideoFrame.data(), 500, 1, 0.5);
    // The first frame, whichever stream it belongs to, is placed at 0.09 s and fixes the offset
    // 0.09 - 5.0 for both. Video at 5.04 then lands on 0.13, plus its own shift of 0.5 makes 0.63.
    EXPECT_NEAR(m.writer.AudioPes().EndTime(), 0.09, 1e-12);
    EXPECT_NEAR(m.writer.VideoPes().EndTime(), 0.63, 1e-12);
    // Later shifts are ignored, also after a first shift of 0.
    m.writer.WriteAudio(6.0, kAudioFrame.data(), 100, 7.0);
    m.writer.WriteVideo(6.0, kVideoFrame.data(), 500, 0, 9.0);
    EXPECT_NEAR(m.writer.AudioPes().EndTime(), 1.09, 1e-12);
    EXPECT_NEAR(m.writer.VideoPes().EndTime(), 1.59, 1e-12);
    auto blocks = m.TakeBlocks();
    ASSERT_EQ(blocks.size(), 4u);
    // After PAT, PMT, PCR; 5.0 + (0.09 - 5.0) lies just under 0.09 and truncates.
    EXPECT_EQ(PtsOf(blocks[0].data() + 3 * kPacketSize), 8099);
    // The sum is grouped this way on purpose: another order could round differently and truncate
    // to a neighbouring tick.
    EXPECT_EQ(PtsOf(blocks[1].data()), To90kHz((5.04 + (0.09 - 5.0)) + 0.5));
}

TEST(TsWriter, FirstWriteEmitsTablesOnceBeforeTheFrame) {
    TempDir dir;
    const std::string path = dir.File("rec.ts");
    {
        ManualWriter m(true, path.c_str());
        m.writer.WriteVideo(1.0, kVideoFrame.data(), 500, 1, 0);
        m.writer.WriteVideo(1.04, kVideoFrame.data(), 500, 0, 0);
        m.writer.WriteAudio(1.0, kAudioFrame.data(), 100, 0);
        auto blocks = m.TakeBlocks();
        ASSERT_EQ(blocks.size(), 3u);
        // First block: 564 bytes of tables, then the frame, in one call.
        EXPECT_EQ(blocks[0].size(), 564u + 3 * kPacketSize);
        EXPECT_EQ(Pids(blocks[0]),
                  (std::vector<uint16_t>{0x0000, 0x0110, 0x0100, 0x1011, 0x1011, 0x1011}));
        // Bytes 6 to 11 of the third packet are the clock reference, still zero because no tick
        // has run.
        EXPECT_EQ(Bytes(blocks[0].begin() + 2 * 188 + 6, blocks[0].begin() + 2 * 188 + 12),
                  Hex("00 00 00 00 7E 00"));
        EXPECT_EQ(Pids(blocks[1]), (std::vector<uint16_t>(3, 0x1011)));
        EXPECT_EQ(Pids(blocks[2]), (std::vector<uint16_t>{0x010F}));
        m.finished = true;
        EXPECT_TRUE(m.writer.Finish());
    }
    const Bytes file = ReadFile(path);
    // The record file is the same packets as the three blocks, joined in order.
    EXPECT_EQ(Pids(file), (std::vector<uint16_t>{0x0000, 0x0110, 0x0100, 0x1011, 0x1011, 0x1011,
                                                 0x1011, 0x1011, 0x1011, 0x010F}));
}

TEST(TsWriter, SettersRefuseValuesOutsideTheirEnumerations) {
    TsWriter w(TsWriter::ClockDrive::kCaller);
    EXPECT_FALSE(w.SetVideoCodec(3));
    EXPECT_FALSE(w.SetVideoCodec(-1));
    EXPECT_FALSE(w.SetAudioCodec(2));
    // A refused value leaves the setting alone, so the getters still give the initial H.264 and
    // AAC.
    EXPECT_EQ(w.VideoCodec(), CODECTYPE_H264);
    EXPECT_EQ(w.AudioCodec(), AUDIOCODECTYPE_AAC);
    EXPECT_TRUE(w.SetVideoCodec(CODECTYPE_HEVC));
    EXPECT_EQ(w.VideoCodec(), CODECTYPE_HEVC);
}

TEST(TsWriter, OversizedAudioFrameIsRefusedAndNotCounted) {
    ManualWriter m;
    // The PES length field has 16 bits and also counts 8 header bytes after it, so the largest
    // frame is 65535 - 8 = 65527 bytes.
    Bytes big(65528, 0);
    EXPECT_FALSE(m.writer.WriteAudio(0, big.data(), 65528, 0));
    EXPECT_EQ(m.writer.AudioPes().FrameCount(), 0);
    // The refused frame must not set off the opening tables either.
    EXPECT_TRUE(m.TakeBlocks().empty());
    EXPECT_TRUE(m.writer.WriteAudio(0, big.data(), 65527, 0));
    EXPECT_EQ(m.writer.AudioPes().FrameCount(), 1);
}

TEST(TsWriter, SummaryPacketAtFinish) {
    struct Case {
        bool video, audio, record;
        double duration;
        int32_t videoFrames, audioFrames;
    };
    // Video spans 0.08 s (3 frames), audio 0.2 s (2 frames) when written.
    const Case cases[] = {
        {true, true, true, 0.2, 3, 2},
        {true, false, true, 0.08, 3, 0},
        {false, false, true, 0.0, 0, 0},
        {true, true, false, 0.0, 0, 0},  // no record file: no summary anywhere
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.File("rec.ts");
        ManualWriter m(true, c.record ? path.c_str() : nullptr);
        m.writer.EnableSummary();
        if (c.video)
            for (double t : {0.0, 0.04, 0.08}) m.writer.WriteVideo(t, kVideoFrame.data(), 500, 1, 0);
        if (c.audio)
            for (double t : {0.0, 0.2}) m.writer.WriteAudio(t, kAudioFrame.data(), 100, 0);
        const size_t delivered = m.sink.Joined().size();
        m.finished = true;
        EXPECT_TRUE(m.writer.Finish());
        EXPECT_EQ(m.sink.Joined().size(), delivered);  // the summary never reaches the callback
        if (!c.record) continue;
        const Bytes file = ReadFile(path);
        ASSERT_GE(file.size(), kPacketSize);
        uint8_t expected[kPacketSize];
        // Uses the muxer's own duration because the packet is compared bit for bit; the value
        // itself is checked with a tolerance below.
        BuildSummary(m.writer.StreamDuration(), c.videoFrames, c.audioFrames, expected);
        EXPECT_NEAR(m.writer.StreamDuration(), c.duration, 1e-9);
        EXPECT_EQ(Bytes(file.end() - kPacketSize, file.end()), Bytes(expected, expected + 188));
    }
}

TEST(TsWriter, PmtFollowsSettingsAsTheyStand) {
    ManualWriter m;
    m.writer.WriteAudio(0, kAudioFrame.data(), 100, 0);
    m.writer.EnableSummary();
    m.writer.Tick();
    m.writer.Tick();
    m.writer.Tick();  // third tick: PAT, PMT, PCR
    m.writer.WriteAudio(0.02, kAudioFrame.data(), 100, 0);
    auto blocks = m.TakeBlocks();
    ASSERT_EQ(blocks.size(), 2u);
    const Bytes& b = blocks[1];
    // The first two ticks add one clock packet each, the third adds PAT, PMT and clock, and the
    // audio frame comes last. That puts the PAT at index 2 and the PMT at index 3.
    ASSERT_EQ(Pids(b), (std::vector<uint16_t>{0x0100, 0x0100, 0x0000, 0x0110, 0x0100, 0x010F}));
    EXPECT_EQ(b[3 * 188 + 7], 28);        // section_length with the summary stream
    EXPECT_EQ(b[3 * 188 + 3], 0x11);      // second PMT: counter 1
    EXPECT_EQ(b[2 * 188 + 3], 0x11);      // second PAT: counter 1
}

TEST(TsWriter, WriteFailuresAreReported) {
    if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    ManualWriter m(false, "/dev/full");
    const Bytes frame(200000, 0x33);
    bool failed = false;
    // On /dev/full each flush fails for lack of space, but buffering may hide that for a few
    // frames, so the loop allows up to 20.
    for (int i = 0; i < 20 && !failed; ++i)
        failed = !m.writer.WriteVideo(i * 0.04, frame.data(), 200000, 1, 0);
    EXPECT_TRUE(failed);
    m.writer.WriteVideo(1.0, frame.data(), 1000, 1, 0);  // buffered, fails at close
    m.finished = true;
    // An earlier reported failure does not use up the error: Finish must return false too.
    EXPECT_FALSE(m.writer.Finish());
}

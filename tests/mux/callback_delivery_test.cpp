/*
 * Checks how packets reach the host callback: clock packets wait in a pending buffer, and the next
 * frame of either stream carries them out ahead of its own packets in one block. Two tests drive
 * CallbackDelivery directly, in the order Allocate, Install, FrameBuffer, DeliverFrame, to pin its
 * buffer sizes. The others go through a ManualWriter, whose ticks are made by hand, and read what
 * arrived with TakeBlocks, which also clears the blocks of the setup writes.
 */
#include "mux/callback_delivery.h"

#include <gtest/gtest.h>

#include <cstring>

#include "mux/program_tables.h"
#include "mux/writer_fixture.h"

using namespace ts188;
using namespace ts188test;

namespace {
using Stream = CallbackDelivery::Stream;
}  // namespace

TEST(CallbackDelivery, FrameWithNothingPendingGoesStraightFromItsBuffer) {
    ManualWriter m;
    // Without this write the tables would go out with the frame under test and spoil its packet
    // count.
    m.writer.WriteAudio(0, nullptr, 0, 0);  // tables + empty frame
    m.TakeBlocks();
    const Bytes frame(400, 1);
    m.writer.WriteAudio(0.1, frame.data(), 400, 0);
    auto blocks = m.TakeBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    // A packet carries at most 184 bytes of payload, so 400 bytes can't fit in two (368).
    EXPECT_EQ(blocks[0].size(), 3 * kPacketSize);
    m.writer.WriteAudio(0.1, nullptr, 0, 0);
    blocks = m.TakeBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_TRUE(blocks[0].empty());  // a call of length 0
}

TEST(CallbackDelivery, PendingBufferGrowsAndDeliversInOrder) {
    CallbackSink sink;
    CallbackDelivery d;
    CallbackDelivery::Buffers buffers;
    ASSERT_TRUE(buffers.Allocate());
    ASSERT_TRUE(d.Install(&CallbackSink::Receive, &sink, buffers));
    uint8_t packet[kPacketSize];
    for (int i = 0; i < 50; ++i) {  // 50 packets fill the buffer
        BuildPcr(i * 0.03, packet);
        ASSERT_TRUE(d.AppendPending(packet));
    }
    EXPECT_EQ(d.PendingCapacity(), 9400u);
    BuildPcr(99.0, packet);
    // 51 packets need 9588 bytes, more than 9400, so the capacity doubles. Both delivery buffers
    // grow along with it: 18800 + 4147200 for video, 18800 + 192000 for audio.
    ASSERT_TRUE(d.AppendPending(packet));  // the 51st grows it
    EXPECT_EQ(d.PendingCapacity(), 18800u);
    EXPECT_EQ(d.DeliveryBufferSize(Stream::kVideo), 4166000u);
    EXPECT_EQ(d.DeliveryBufferSize(Stream::kAudio), 210800u);

    const Bytes frame(10, 7);
    PesPacketizer video(PesPacketizer::Stream::kVideo);
    bool noMemory = false;
    uint8_t* buffer = d.FrameBuffer(Stream::kVideo, MaxPacketsForFrame(10), noMemory);
    ASSERT_NE(buffer, nullptr);
    EXPECT_FALSE(noMemory);
    uint32_t fill = 0;
    video.PacketizeVideo(1.0, frame.data(), 10, 1, true, [&](const uint8_t* p) {
        std::memcpy(buffer + fill, p, kPacketSize);
        fill += kPacketSize;
    });
    d.DeliverFrame(Stream::kVideo, buffer, fill);
    EXPECT_EQ(d.PendingLength(), 0u);
    ASSERT_EQ(sink.blocks.size(), 1u);
    const Bytes& block = sink.blocks[0];
    ASSERT_EQ(block.size(), 52 * kPacketSize);
    double last = -1;
    int pcrs = 0;
    // The strict bound leaves out the last packet, which is the video frame's and is checked on
    // its own below.
    for (size_t i = 0; i + kPacketSize < block.size(); i += kPacketSize) {
        const uint8_t* p = block.data() + i;
        if (Pid(p) != 0x0100) continue;
        // The 33-bit clock base counts at 90 kHz. For 0.03 s it is 2700: p[8] = 5 gives 2560 and
        // p[9] = 0x46 gives 140.
        const double t = ((uint64_t(p[6]) << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) |
                          (p[10] >> 7)) / 90000.0;
        EXPECT_GT(t, last);
        last = t;
        ++pcrs;
    }
    EXPECT_EQ(pcrs, 51);
    EXPECT_EQ(Pid(block.data() + 51 * kPacketSize), 0x1011);
}

TEST(CallbackDelivery, VideoFrameBufferGrowsWithItsDeliveryBuffer) {
    CallbackDelivery d;
    bool noMemory = false;
    EXPECT_EQ(d.FrameBuffer(Stream::kVideo, 10, noMemory), nullptr);  // nothing installed
    CallbackDelivery::Buffers buffers;
    ASSERT_TRUE(buffers.Allocate());
    ASSERT_TRUE(d.Install(&CallbackSink::Receive, nullptr, buffers));
    // 22059 packets take 4147092 bytes, the most whole packets that fit in 4147200.
    ASSERT_NE(d.FrameBuffer(Stream::kVideo, 22059, noMemory), nullptr);
    EXPECT_EQ(d.DeliveryBufferSize(Stream::kVideo), 9400u + 4147200u);  // fits as it is
    ASSERT_NE(d.FrameBuffer(Stream::kVideo, 30000, noMemory), nullptr);
    EXPECT_EQ(d.DeliveryBufferSize(Stream::kVideo), 9400u + 30000u * kPacketSize);
    EXPECT_FALSE(noMemory);
}

TEST(CallbackDelivery, PendingPacketsGoWithWhicheverFrameEndsNext) {
    ManualWriter m;
    m.writer.WriteAudio(0, nullptr, 0, 0);
    m.TakeBlocks();
    m.writer.Tick();
    const Bytes frame(10, 7);
    m.writer.WriteVideo(1.0, frame.data(), 10, 1, 0);
    m.writer.Tick();
    m.writer.WriteAudio(1.0, frame.data(), 10, 0);
    // The audio frame took the second tick's packet, so this frame goes alone.
    m.writer.WriteVideo(1.0, frame.data(), 10, 1, 0);
    auto blocks = m.TakeBlocks();
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(Pids(blocks[0]), (std::vector<uint16_t>{0x0100, 0x1011}));
    EXPECT_EQ(Pids(blocks[1]), (std::vector<uint16_t>{0x0100, 0x010F}));
    EXPECT_EQ(Pids(blocks[2]), (std::vector<uint16_t>{0x1011}));
}

TEST(CallbackDelivery, PendingAtFinishIsDroppedAndSecondInstallRefused) {
    ManualWriter m;
    m.writer.WriteAudio(0, nullptr, 0, 0);
    m.writer.Tick();
    m.TakeBlocks();
    EXPECT_FALSE(m.writer.InstallCallback(&CallbackSink::Receive, &m.sink));
    // The tick's packet is still waiting after the refused install, so Finish has something to
    // drop.
    EXPECT_EQ(m.writer.WithDelivery([](const CallbackDelivery& d) { return d.PendingLength(); }),
              kPacketSize);
    m.finished = true;
    m.writer.Finish();
    EXPECT_TRUE(m.TakeBlocks().empty());
}

#include <gtest/gtest.h>

#include "mux/writer_fixture.h"

using namespace ts188;
using namespace ts188test;

TEST(CallbackDelivery, FrameWithNothingPendingGoesStraightFromItsBuffer) {
    ManualWriter m;
    m.writer.WriteAudio(0, nullptr, 0, 0);  // tables + empty frame
    m.TakeBlocks();
    const Bytes frame(400, 1);
    m.writer.WriteAudioPes(0.1, frame.data(), 400);
    auto blocks = m.TakeBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].size(), 3 * kPacketSize);
    m.writer.WriteAudioPes(0.1, nullptr, 0);
    blocks = m.TakeBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_TRUE(blocks[0].empty());  // a call of length 0
}

TEST(CallbackDelivery, PendingBufferGrowsAndDeliversInOrder) {
    ManualWriter m;
    m.writer.WriteAudio(0, nullptr, 0, 0);
    m.TakeBlocks();
    for (int i = 0; i < 50; ++i) m.writer.WritePcr(i * 0.03);  // 50 packets fill the buffer
    EXPECT_EQ(m.writer.pendingCapacity, 9400u);
    m.writer.WritePcr(99.0);  // the 51st grows it
    EXPECT_EQ(m.writer.pendingCapacity, 18800u);
    EXPECT_EQ(m.writer.videoDeliveryBuffer.size(), 4166000u);
    EXPECT_EQ(m.writer.audioDeliveryBuffer.size(), 210800u);
    const Bytes frame(10, 7);
    m.writer.WriteVideoPes(1.0, frame.data(), 10, 1);
    auto blocks = m.TakeBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_EQ(blocks[0].size(), 52 * kPacketSize);
    double last = -1;
    int pcrs = 0;
    for (size_t i = 0; i + kPacketSize < blocks[0].size(); i += kPacketSize) {
        const uint8_t* p = blocks[0].data() + i;
        if (Pid(p) != 0x0100) continue;
        const double t = ((uint64_t(p[6]) << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) |
                          (p[10] >> 7)) / 90000.0;
        EXPECT_GT(t, last);
        last = t;
        ++pcrs;
    }
    EXPECT_EQ(pcrs, 51);
    EXPECT_EQ(Pid(blocks[0].data() + 51 * kPacketSize), 0x1011);
}

TEST(CallbackDelivery, PendingPacketsGoWithWhicheverFrameEndsNext) {
    ManualWriter m;
    m.writer.WriteAudio(0, nullptr, 0, 0);
    m.TakeBlocks();
    m.writer.Tick();
    const Bytes frame(10, 7);
    m.writer.WriteVideoPes(1.0, frame.data(), 10, 1);
    m.writer.Tick();
    m.writer.WriteAudioPes(1.0, frame.data(), 10);
    m.writer.WriteVideoPes(1.0, frame.data(), 10, 1);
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
    m.finished = true;
    m.writer.Finish();
    EXPECT_TRUE(m.TakeBlocks().empty());
}

#include <gtest/gtest.h>

#include "mux/writer_fixture.h"

using namespace ts188;
using namespace ts188test;

namespace {

// What the ticks emitted, per tick, as the PIDs of the pending packets that
// the next frame delivers.
std::vector<std::vector<uint16_t>> RunTicks(ManualWriter& m, int ticks) {
    static const uint8_t frame[1] = {0};
    std::vector<std::vector<uint16_t>> perTick;
    m.writer.WriteAudio(0, frame, 0, 0);  // starts the clock
    m.TakeBlocks();
    for (int i = 0; i < ticks; ++i) {
        m.writer.Tick();
        m.writer.WriteAudioPes(0, frame, 0);
        auto blocks = m.TakeBlocks();
        perTick.push_back(blocks.empty() ? std::vector<uint16_t>{} : Pids(blocks[0]));
    }
    return perTick;
}

const std::vector<uint16_t> kPcr{0x0100};
const std::vector<uint16_t> kTables{0x0000, 0x0110, 0x0100};
const std::vector<uint16_t> kNothing{};

}  // namespace

TEST(ClockTick, CadenceWithDefaultDuration) {
    ManualWriter m;
    const auto t = RunTicks(m, 303);
    EXPECT_EQ(t[0], kPcr);
    EXPECT_EQ(t[1], kPcr);
    EXPECT_EQ(t[2], kTables);
    EXPECT_EQ(t[98], kTables);   // tick 99
    EXPECT_EQ(t[99], kNothing);  // tick 100 is a cut tick, even without segment output
    EXPECT_EQ(t[100], kPcr);     // tick 101
    EXPECT_EQ(t[101], kTables);  // tick 102: tables run on across the cut
    EXPECT_EQ(t[199], kNothing);
    EXPECT_EQ(t[200], kTables);  // tick 201
    EXPECT_EQ(t[299], kNothing);  // tick 300: a multiple of 3, but a cut tick
    EXPECT_EQ(t[302], kTables);   // tick 303
    EXPECT_EQ(m.writer.tickCount, 303u);
}

TEST(ClockTick, ClockIsASumOfAdditions) {
    ManualWriter m;
    RunTicks(m, 100);
    EXPECT_EQ(m.writer.clockSeconds, 2.999999999999995);
}

TEST(ClockTick, DurationSettings) {
    struct Case {
        uint32_t durationMs;
        int ticks;
        int expectedCuts;  // ticks that emitted nothing
    };
    const Case cases[] = {
        {30, 50, 50},     // every tick is a cut tick
        {0, 400, 0},      // no cut ticks at all
        {2500, 168, 2},   // taken up to the next multiple of 30 ms: every 84th tick
    };
    for (const Case& c : cases) {
        ManualWriter m;
        m.writer.SetSegmentDuration(c.durationMs);
        const auto t = RunTicks(m, c.ticks);
        int cuts = 0;
        for (const auto& pids : t) cuts += pids.empty();
        EXPECT_EQ(cuts, c.expectedCuts) << c.durationMs;
        if (c.durationMs == 2500) {
            EXPECT_TRUE(t[83].empty());
            EXPECT_TRUE(t[167].empty());
        }
    }
}

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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
        m.writer.WriteAudio(0, frame, 0, 0);  // delivers what the tick emitted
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
    EXPECT_EQ(m.writer.Clock().TickCount(), 303u);
}

TEST(ClockTick, ClockIsASumOfAdditions) {
    ManualWriter m;
    RunTicks(m, 100);
    EXPECT_EQ(m.writer.Clock().ClockSeconds(), 2.999999999999995);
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

// The clock's decisions for ticks that stand for several periods.
TEST(ClockTick, StallAdvancesLikeTicksWithOneTickOfWork) {
    struct Case {
        uint32_t before;   // single ticks first
        uint32_t periods;  // then one tick of this many periods
        bool cut, emit, tables;
        uint32_t elapsedMs;  // segment time afterwards
    };
    const Case cases[] = {
        {1, 2, false, true, true, 90},      // tick 3, a table tick, was the last period
        {3, 2, false, true, false, 150},    // ticks 4, 5: nothing due
        {3, 3, false, true, true, 180},     // tick 6 due: tables
        {95, 10, true, true, true, 150},    // the cut of tick 100 fell due, tables at 102
        {95, 5, true, false, false, 0},     // tick 100 itself: a cut tick emits nothing
        {0, 167, true, true, true, 2010},   // a 5 s stall from the start
        {50, 340, true, true, true, 2700},  // several cuts due: one is made
    };
    for (const Case& c : cases) {
        ProgramClock single, stalled;
        for (uint32_t i = 0; i < c.before; ++i) {
            single.Advance(1);
            stalled.Advance(1);
        }
        for (uint32_t i = 1; i < c.periods; ++i) single.Advance(1);
        const ProgramClock::TickWork last = single.Advance(1);
        const ProgramClock::TickWork work = stalled.Advance(c.periods);
        const std::string at = std::to_string(c.before) + "+" + std::to_string(c.periods);
        EXPECT_EQ(work.cut, c.cut) << at;
        EXPECT_EQ(work.emit, c.emit) << at;
        EXPECT_EQ(work.tables, c.tables) << at;
        EXPECT_EQ(stalled.SegmentElapsedMs(), c.elapsedMs) << at;
        // The same clock, tick count and segment time as ticking through.
        EXPECT_EQ(stalled.TickCount(), single.TickCount()) << at;
        EXPECT_EQ(stalled.ClockSeconds(), single.ClockSeconds()) << at;
        EXPECT_EQ(stalled.SegmentElapsedMs(), single.SegmentElapsedMs()) << at;
        EXPECT_EQ(work.pcrSeconds, single.ClockSeconds()) << at;
        EXPECT_EQ(work.emit, last.emit) << at;
    }
}

namespace {

int64_t PcrBase(const uint8_t* p) {
    return (int64_t(p[6]) << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) | (p[10] >> 7);
}

int64_t PesPts(const uint8_t* packet) {
    const PacketInfo info = Describe(packet);
    const uint8_t* p = packet + kPacketSize - info.payloadLength + 9;
    return (int64_t(p[0] & 0x0E) << 29) | (int64_t(p[1]) << 22) | (int64_t(p[2] >> 1) << 15) |
           (int64_t(p[3]) << 7) | (p[4] >> 1);
}

}  // namespace

// Frames every 40 ms with the clock ticking every 30 ms of the same time,
// and the timer stalled for 1.5 s and for 5 s on the way: after each stall
// the clock is where the frames are, so no frame runs ahead of the latest
// clock reference by more than 0.2 s; the segment cut and the tables that
// fell due in the stall come with the first tick after it.
TEST(ClockTick, AfterAStallTheClockKeepsUpWithTheFrames) {
    TempDir dir;
    const std::string tpl = dir.File("cam.ts"), pl = dir.File("live.m3u8");
    ManualWriter m(true, nullptr, tpl.c_str(), pl.c_str());
    const Bytes frame = Hex("00 00 00 01 09 10 00 00 01 65 88 84");
    int64_t latestPcr = -1;
    int64_t worstLead = 0;
    uint32_t ticks = 0;
    auto write = [&](double t) {
        m.writer.WriteVideo(t, frame.data(), uint32_t(frame.size()), 1, 0);
        for (const Bytes& b : m.TakeBlocks()) {
            for (size_t i = 0; i < b.size(); i += kPacketSize) {
                const uint8_t* p = b.data() + i;
                if (Pid(p) == 0x0100) latestPcr = PcrBase(p);
                if (Pid(p) == 0x1011 && UnitStart(p) && latestPcr >= 0)
                    worstLead = std::max(worstLead, PesPts(p) - latestPcr);
            }
        }
    };
    double t = 0.0;
    write(t);
    // Frames every 40 ms up to `until`, the ticks due by each frame's time
    // before it.
    auto run = [&](double until) {
        while (t + 0.04 <= until + 1e-9) {
            t += 0.04;
            while ((ticks + 1) * 0.03 <= t + 1e-9) {
                m.writer.Tick(1);
                ++ticks;
            }
            write(t);
        }
    };
    // The timer stalled for `periods` periods: one call, and the next frame
    // as much later.
    auto stall = [&](uint32_t periods) {
        m.writer.Tick(periods);
        ticks += periods;
        t += periods * 0.03;
        write(t);
    };
    run(2.0);
    ASSERT_EQ(ticks, 66u);
    stall(50);  // 1.5 s; the cut of tick 100 and the table ticks fell due
    EXPECT_EQ(m.writer.WithSegments([](SegmentOutput& s) { return s.SegmentNumber(); }), 2u);
    run(5.0);
    stall(167);  // 5 s, across the next cut
    run(6.0);
    EXPECT_LE(worstLead, int64_t(0.2 * 90000));
    EXPECT_EQ(m.writer.Clock().TickCount(), ticks);
    EXPECT_EQ(m.writer.WithSegments([](SegmentOutput& s) { return s.SegmentNumber(); }), 3u);
}

// The tick after a stall sends the tables that fell due and a clock packet
// with the clock of its last period.
TEST(ClockTick, TablesThatFellDueInAStallComeWithTheNextTick) {
    ManualWriter m;
    static const uint8_t frame[1] = {0};
    m.writer.WriteAudio(0, frame, 0, 0);
    m.writer.Tick(4);  // ticks 1 to 4: tick 3 was a table tick
    m.writer.WriteAudio(0, frame, 0, 0);
    auto blocks = m.TakeBlocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(Pids(blocks[1]), kTables);
    const uint8_t* pcr = blocks[1].data() + 2 * kPacketSize;
    double clock = 0.0;
    for (int i = 0; i < 4; ++i) clock += 0.03;
    EXPECT_EQ(PcrBase(pcr), To90kHz(clock));
    m.writer.Tick(2);  // ticks 5, 6: the last one a table tick
    m.writer.Tick(1);
    m.writer.WriteAudio(0, frame, 0, 0);
    blocks = m.TakeBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(Pids(blocks[0]), (std::vector<uint16_t>{0x0000, 0x0110, 0x0100, 0x0100}));
}

// The program clock of a live muxer: 30 ms periods counted and summed, and
// what each tick has to do: cut the segment, send the program tables, or
// only a clock packet.
#pragma once

#include <cstdint>

namespace ts188 {

class ProgramClock {
public:
    static constexpr uint32_t kPeriodMs = 30;

    // The packet work of one tick.
    struct TickWork {
        bool cut = false;     // the segment's duration ran out
        bool emit = true;     // false on a cut tick, which emits nothing
        bool tables = false;  // PAT and PMT before the clock packet
        double pcrSeconds = 0.0;
    };

    // Advances by `periods` periods: 1 normally, more when the timer fell
    // behind and does not make up the missed ticks. The skipped periods
    // move the clock, the tick count and the segment time as ticks would,
    // without packets of their own; a cut or table tick that fell due among
    // them is done by this tick. The last period decides whether this is a
    // cut tick (nothing emitted).
    TickWork Advance(uint32_t periods);

    // 0 switches the cut off.
    void SetSegmentDuration(uint32_t durationMs) { segmentDurationMs = durationMs; }

    uint32_t SegmentDurationMs() const { return segmentDurationMs; }
    uint32_t TickCount() const { return tickCount; }
    double ClockSeconds() const { return clockSeconds; }
    uint32_t SegmentElapsedMs() const { return segmentElapsedMs; }

private:
    uint32_t tickCount = 0;
    double clockSeconds = 0.0;
    uint32_t segmentElapsedMs = 0;
    uint32_t segmentDurationMs = 3000;
};

}  // namespace ts188

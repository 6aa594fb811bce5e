#include "mux/program_clock.h"

namespace ts188 {

ProgramClock::TickWork ProgramClock::Advance(uint32_t periods) {
    if (periods == 0) periods = 1;  // a call is at least one tick
    TickWork work;
    for (uint32_t i = 0; i < periods; ++i) {
        tickCount += 1;
        segmentElapsedMs += kPeriodMs;
        clockSeconds += 0.03;  // a sum of additions, not a multiple: the bytes depend on it
        // Segment time stays on the wall clock: a cut that fell due inside a
        // stall restarts the count where it fell due.
        const bool cutTick = segmentDurationMs != 0 && segmentElapsedMs >= segmentDurationMs;
        if (cutTick) {
            work.cut = true;
            segmentElapsedMs = 0;
        } else if (tickCount % 3 == 0) {
            work.tables = true;  // tables run on across cuts, but not on a cut tick
        }
        work.emit = !cutTick;
    }
    if (!work.emit) work.tables = false;
    work.pcrSeconds = clockSeconds;
    return work;
}

}  // namespace ts188

#include "mux/ts_writer.h"

namespace ts188 {

// Every 30 ms: advance the clock and emit a clock packet, with the program
// tables every third tick, or cut the segment when its duration has run out.
void TsWriter::Tick(uint32_t /*periods*/) {
    tickCount += 1;
    segmentElapsedMs += 30;
    clockSeconds += 0.03;  // a sum of additions, not a multiple: the bytes depend on it

    Hold<RecursiveLock> hold(segmentLock);
    const uint32_t duration = segmentDurationMs;
    if (duration != 0 && segmentElapsedMs >= duration) {
        if (segmentFile && playlistFile) CutSegment();
        segmentElapsedMs = 0;
        return;  // a cut tick emits nothing
    }
    if (tickCount % 3 == 0) {
        WritePat();
        WritePmt();
    }
    WritePcr(clockSeconds);
}

}  // namespace ts188

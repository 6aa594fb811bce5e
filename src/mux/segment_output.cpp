#include "mux/ts_writer.h"

namespace ts188 {

// Closes the current segment file; the numbered files and the playlist
// rewrite join when rolling output exists.
void TsWriter::CutSegment() {
    if (segmentFile) std::fclose(segmentFile);
    segmentFile = nullptr;
}

}  // namespace ts188

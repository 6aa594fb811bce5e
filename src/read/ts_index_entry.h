// One PES packet start in a stream file.
#pragma once

#include <cstdint>

namespace ts188 {

struct TsIndexEntry {
    double time;     // presentation time in seconds
    int64_t offset;  // file offset of the transport packet that opens the PES packet
    int32_t key;     // 1 for a video key frame, else 0
    // The PID the entry was indexed from: its sample is read from that PID.
    uint32_t pid = 0;
    // Where a PMT stopped indexing that PID, when it did while this was the
    // PID's last entry: the sample ends there. -1: no such bound.
    int64_t end = -1;
};

}  // namespace ts188

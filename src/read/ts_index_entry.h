// One PES packet start in a stream file.
#pragma once

#include <cstdint>

namespace ts188 {

struct TsIndexEntry {
    double time;     // presentation time in seconds
    int64_t offset;  // file offset of the transport packet that opens the PES packet
    int16_t key;     // 1 for a video key frame, else 0
    // 1 when the PES header gave no time: the entry has the time of the
    // stream's timed entry before it. Beside the key flag so entries stay 24 bytes.
    uint16_t untimed = 0;
    // The PID the entry was indexed from: its sample is read from that PID.
    uint32_t pid = 0;
};

// Where a PMT stopped indexing an entry's PID while it was the PID's last
// entry: its sample ends there. Rare, so kept apart from the entries, which
// stay 24 bytes (the index of a long recording holds millions).
struct SampleBound {
    uint32_t entry;  // its number in the index
    int64_t end;     // file offset of the PMT packet
};

}  // namespace ts188

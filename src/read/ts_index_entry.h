// One PES packet start in a stream file.
#pragma once

#include <cstdint>

namespace ts188 {

struct TsIndexEntry {
    double time;     // presentation time in seconds
    int64_t offset;  // file offset of the transport packet that opens the PES packet
    int32_t key;     // 1 for a video key frame, else 0
};

}  // namespace ts188

// The program map section: PCR PID and the (stream_type, PID) pairs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "read/packet_view.h"

namespace ts188 {

struct PmtStream {
    uint32_t type;
    uint32_t pid;
};

struct PmtSection {
    // Each stream entry takes at least 5 bytes of a 184-byte payload.
    static constexpr size_t kMaxStreams = 36;
    uint32_t tableId = 0;
    uint32_t programNumber = 0;
    uint32_t version = 0;      // version_number
    bool current = false;      // current_next_indicator
    uint32_t pcrPid = 0;
    size_t streamCount = 0;
    PmtStream streams[kMaxStreams] = {};
};

// `section` starts at table_id and runs to the end of the packet. False,
// with `out` unspecified, when section_length or program_info_length points
// past the section or the packet. The stream loop stops at a fragment of
// under 5 bytes or at an entry whose ES_info_length points past the section,
// keeping the entries before it. The CRC is not checked and descriptors are
// not read.
bool ParsePmt(ByteSpan section, PmtSection& out);

}  // namespace ts188

// The private packet that closes a recording of our muxer: duration and
// frame counts, recognised by its header and markers.
#pragma once

#include <cstdint>

namespace ts188 {

struct SummaryValues {
    double duration = 0.0;
    uint32_t videoCount = 0;
    uint32_t audioCount = 0;
};

// `packet` is 188 bytes. False when it is not a summary packet.
bool DecodeSummaryPacket(const uint8_t* packet, SummaryValues& out);

}  // namespace ts188

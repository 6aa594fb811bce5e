// The one ADTS header that the reader strips from audio samples: no CRC,
// AAC LC, 48 kHz, private bit 0, channel_configuration below 4.
#pragma once

#include <cstddef>

#include "read/packet_view.h"

namespace ts188 {

constexpr size_t kAdtsHeaderSize = 7;

// True when `data` begins with 0xFF 0xF1 0x4C; fewer than three bytes never match.
inline bool SkipsAdtsHeader(ByteSpan data) {
    return data.size() >= 3 && data[0] == 0xFF && data[1] == 0xF1 && data[2] == 0x4C;
}

}  // namespace ts188

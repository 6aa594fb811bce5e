// Constants of the muxer's transport stream and small byte helpers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ts188 {

constexpr size_t kPacketSize = 188;
constexpr uint8_t kSyncByte = 0x47;

// The one program's fixed packet identifiers.
constexpr uint16_t kPatPid = 0x0000;
constexpr uint16_t kPmtPid = 0x0110;
constexpr uint16_t kPcrPid = 0x0100;
constexpr uint16_t kVideoPid = 0x1011;
constexpr uint16_t kAudioPid = 0x010F;
constexpr uint16_t kSummaryPid = 0x0195;

constexpr uint8_t kSummaryStreamType = 0xAA;  // user-private range

// 4-bit continuity counter: returns the value to write and advances it.
inline uint8_t NextContinuity(int32_t& counter) {
    const uint8_t value = static_cast<uint8_t>(counter & 0x0F);
    counter = (counter == 15) ? 0 : counter + 1;
    return value;
}

inline void Put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void Put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Seconds to a 90 kHz count, truncated toward zero.
inline int64_t To90kHz(double seconds) { return static_cast<int64_t>(seconds * 90000.0); }

}  // namespace ts188

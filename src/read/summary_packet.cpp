/*
 * Recognises the closing summary packet by its header fields and two runs of marker bytes, then
 * unpacks the duration and frame counts. `out` is written only after the last check, so a rejected
 * packet leaves it untouched.
 */
#include "read/summary_packet.h"

#include <cstring>

#include "read/packet_view.h"

namespace ts188 {

namespace {

constexpr uint32_t kSummaryPid = 0x0195;

// The payload's values are least significant byte first, whatever the machine.
uint64_t LittleEndian(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    // Starts at the highest byte: 01 02 gives 0x02, then 0x0201.
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

bool DecodeSummaryPacket(const uint8_t* packet, SummaryValues& out) {
    const PacketView v(packet);
    if (!v.HasSync() || !v.UnitStart() || v.Pid() != kSummaryPid || v.AdaptationControl() != 1)
        return false;
    for (int i = 4; i < 8; ++i)
        if (packet[i] != 0x00) return false;
    for (int i = 8; i < 12; ++i)
        if (packet[i] != 0x99) return false;
    const uint64_t bits = LittleEndian(packet + 13, 8);
    // Copies the bit pattern; a cast would convert the integer's value instead.
    std::memcpy(&out.duration, &bits, sizeof out.duration);
    out.videoCount = static_cast<uint32_t>(LittleEndian(packet + 21, 4));
    out.audioCount = static_cast<uint32_t>(LittleEndian(packet + 25, 4));
    return true;
}

}  // namespace ts188

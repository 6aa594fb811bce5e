#include "read/parse_pes_header.h"

#include "read/adts_skip.h"

namespace ts188 {

namespace {

constexpr uint8_t kVideoStreamId = 0xE0;
constexpr uint8_t kAudioStreamId = 0xC0;
constexpr size_t kFixedHeader = 9;  // up to and including PES_header_data_length

PesHeader Sized(PesHeader h, size_t available) {
    h.ok = h.length <= available;
    return h;
}

// The 33-bit PTS less its lowest bit.
uint32_t PtsTicks(const uint8_t* p) {
    const uint64_t pts =
        (static_cast<uint64_t>((p[0] >> 1) & 0x07) << 30) | (static_cast<uint64_t>(p[1]) << 22) |
        (static_cast<uint64_t>(p[2] >> 1) << 15) | (static_cast<uint64_t>(p[3]) << 7) | (p[4] >> 1);
    return static_cast<uint32_t>(pts >> 1);
}

}  // namespace

PesHeader ParsePesHeader(ByteSpan pes) {
    PesHeader h;
    if (pes.size() < 4) return h;
    const uint8_t* p = pes.data();
    h.streamId = p[3];
    const bool prefix = p[0] == 0 && p[1] == 0 && p[2] == 1;
    if (!prefix || (h.streamId != kVideoStreamId && h.streamId != kAudioStreamId)) {
        h.length = kFixedHeader;
        return Sized(h, pes.size());
    }
    if (pes.size() < kFixedHeader) return h;
    const uint32_t ptsDtsFlags = p[7] >> 6;
    if (ptsDtsFlags & 0x02) {  // '10' or '11'; a DTS is ignored
        if (pes.size() < kFixedHeader + 5) return h;
        h.ticks = PtsTicks(p + kFixedHeader);
        h.hasPts = true;
    }
    h.timed = true;
    const uint32_t dataLength = p[8];
    h.length = kFixedHeader + dataLength;
    h = Sized(h, pes.size());
    // Only the three bytes of the test need to be in the packet: a header
    // cut by the packet end still makes its entry.
    if (h.ok && h.streamId == kAudioStreamId && SkipsAdtsHeader(pes.subspan(h.length)))
        h.length += kAdtsHeaderSize;
    return h;
}

}  // namespace ts188

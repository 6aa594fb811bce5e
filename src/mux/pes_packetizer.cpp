/*
 * Finds where the start of an H.264 frame has to change, and writes the PES header bytes.
 * FindParameterSetDrop and NeedsDelimiter only inspect the frame; SplitPes in the header acts on
 * what they return. PutPesHeader fills the first nine bytes and leaves the last five to PutPts.
 */
#include "mux/pes_packetizer.h"

#include <cstring>

#include "mux/ts_packet.h"

namespace ts188 {

namespace {

constexpr uint8_t kNalDelimiter = 0x09;
constexpr uint8_t kNalPictureParameterSet = 8;

bool StartCodeAt(const uint8_t* d, uint32_t p) {
    return d[p] == 0 && d[p + 1] == 0 && (d[p + 2] == 1 || (d[p + 2] == 0 && d[p + 3] == 1));
}

}  // namespace

uint32_t FindParameterSetDrop(const uint8_t* d, uint32_t size) {
    if (size < 11) return 0;
    if (!(d[6] == 0 && d[7] == 0 && d[8] == 0 && d[9] == 1)) return 0;
    if ((d[10] & 0x1F) != kNalPictureParameterSet) return 0;
    // StartCodeAt reads up to four bytes, hence the bound; `size` is at least 11 here, so the
    // subtraction can't wrap. A position found is never 0.
    for (uint32_t p = 11; size - p >= 4; ++p) {
        if (StartCodeAt(d, p)) return p;
    }
    return 0;  // no slice after the parameter set: keep everything
}

bool NeedsDelimiter(const uint8_t* d, uint32_t size) {
    if (size < 4 || d[0] != 0 || d[1] != 0) return false;
    if (d[2] == 1) return d[3] != kNalDelimiter;
    if (size < 5) return false;
    return d[2] == 0 && d[3] == 1 && d[4] != kNalDelimiter;
}

void PutPts(uint8_t* p, int64_t value) {
    // Keeps 33 bits, so times wrap at 2^33. One second, 90000, becomes 21 00 05 BF 21.
    const uint64_t pts = static_cast<uint64_t>(value) & 0x1FFFFFFFFull;
    p[0] = static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E));  // '0010', PTS 32..30, marker
    p[1] = static_cast<uint8_t>(pts >> 22);                    // PTS 29..22
    p[2] = static_cast<uint8_t>(((pts >> 14) & 0xFE) | 1);     // PTS 21..15, marker
    p[3] = static_cast<uint8_t>(pts >> 7);                     // PTS 14..7
    p[4] = static_cast<uint8_t>(((pts << 1) & 0xFE) | 1);      // PTS 6..0, marker
}

void PutPesHeader(uint8_t* p, uint8_t streamId, uint16_t pesPacketLength, int64_t pts) {
    p[0] = 0x00;  // packet_start_code_prefix
    p[1] = 0x00;
    p[2] = 0x01;
    p[3] = streamId;
    // Counts what follows this field: PacketizeAudio adds 8 for p[6] to p[13].
    Put16(p + 4, pesPacketLength);  // PES_packet_length
    p[6] = 0x81;  // '10', scrambling 00, priority 0, alignment 0, copyright 0, original_or_copy 1
    p[7] = 0x80;  // PTS_DTS_flags '10', no other optional field
    p[8] = 0x05;  // PES_header_data_length
    PutPts(p + 9, pts);
}

}  // namespace ts188

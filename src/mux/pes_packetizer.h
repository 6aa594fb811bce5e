// Pure steps of the PES packetizer, testable on a byte array.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ts188 {

constexpr size_t kPesHeaderSize = 14;
constexpr size_t kDelimiterSize = 6;  // 00 00 00 01 09 F

// Position of the start code that follows a picture parameter set at byte 6 of
// a non-key H.264 frame (bytes 6..p-1 are then dropped), or 0 for no drop.
uint32_t FindParameterSetDrop(const uint8_t* data, uint32_t size);

// Whether an H.264 frame begins with a start code whose NAL header byte is
// not an access unit delimiter (0x09), so a delimiter has to be inserted.
bool NeedsDelimiter(const uint8_t* data, uint32_t size);

// The five-byte PTS coding: '0010', bits 32..30, marker, 29..15, marker, 14..0, marker.
void PutPts(uint8_t* p, int64_t pts);

// The 14-byte PES header: start code, stream_id, PES_packet_length, flags, PTS.
void PutPesHeader(uint8_t* p, uint8_t streamId, uint16_t pesPacketLength, int64_t pts);

// Upper bound of the transport packets one frame of `size` bytes needs.
inline size_t MaxPacketsForFrame(size_t size) { return size / 184 + 3; }

}  // namespace ts188

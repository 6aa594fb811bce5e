// Builders of the packets that are not PES: PAT, PMT, clock packet (PCR) and
// the private summary packet. Pure functions over a 188-byte buffer.
#pragma once

#include <cstdint>

#include "mux/crc32_mpeg.h"

namespace ts188 {

// stream_type of a codec enumerator; 0 when the value has none.
uint8_t VideoStreamType(int codec);
uint8_t AudioStreamType(int codec);

void BuildPat(const CrcTable& crc, uint8_t continuity, uint8_t* packet);
void BuildPmt(const CrcTable& crc, uint8_t continuity, uint8_t videoStreamType,
              uint8_t audioStreamType, bool withSummary, uint8_t* packet);
void BuildPcr(double seconds, uint8_t* packet);
void BuildSummary(double duration, int32_t videoFrames, int32_t audioFrames, uint8_t* packet);

}  // namespace ts188

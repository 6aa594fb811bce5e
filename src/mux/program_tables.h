// The packets that are not PES: PAT, PMT, clock packet (PCR) and the private
// summary packet. Pure builders over a 188-byte buffer, and the muxer's
// program tables with their continuity counters.
#pragma once

#include <cstdint>

#include "base/crc32_mpeg.h"

namespace ts188 {

// stream_type of a codec enumerator; 0 when the value has none.
uint8_t VideoStreamType(int codec);
uint8_t AudioStreamType(int codec);

void BuildPat(const CrcTable& crc, uint8_t continuity, uint8_t* packet);
void BuildPmt(const CrcTable& crc, uint8_t continuity, uint8_t videoStreamType,
              uint8_t audioStreamType, bool withSummary, uint8_t* packet);
void BuildPcr(double seconds, uint8_t* packet);
// The counts' fields are 32 bits wide; a larger count is written as
// 0xFFFFFFFF, the field's largest value.
void BuildSummary(double duration, uint64_t videoFrames, uint64_t audioFrames, uint8_t* packet);

class ProgramTables {
public:
    ProgramTables() { FillCrcTable(crcTable); }

    // The next PAT / PMT, each advancing its continuity counter. The PMT
    // lists the codecs and the summary stream as they stand.
    void NextPat(uint8_t* packet);
    void NextPmt(int videoCodec, int audioCodec, bool withSummary, uint8_t* packet);
    // The summary packet over the longer of the two streams' spans.
    void Summary(double videoSpan, double audioSpan, uint64_t videoFrames, uint64_t audioFrames,
                 uint8_t* packet);

    double StreamDuration() const { return streamDuration; }

private:
    CrcTable crcTable{};
    int32_t patCc = 0;
    int32_t pmtCc = 0;
    double streamDuration = 0.0;
};

}  // namespace ts188

// The start of a PES packet: how far its elementary stream data begins, and
// its presentation time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "read/packet_view.h"

namespace ts188 {

struct PesHeader {
    // False when the header, as its own lengths describe it, runs past the
    // bytes given; the other fields are then meaningless.
    bool ok = false;
    // Bytes from the PES start to the elementary stream data. With a skipped
    // ADTS header this may run past the bytes given; see EsData.
    uint32_t length = 0;
    // True for stream_id 0xE0 and 0xC0, whose header gives `time`.
    bool timed = false;
    uint8_t streamId = 0;
    // The PTS in 45 kHz ticks (its lowest bit dropped), and whether the
    // header has one.
    uint32_t ticks = 0;
    bool hasPts = false;
    // The PTS in seconds; 0.0 without one. Worked out only when asked for:
    // the scan counts the ticks on over the wrap instead.
    double Time() const { return hasPts ? static_cast<double>(ticks) / 45000.0 : 0.0; }
};

// `pes` starts at the packet_start_code_prefix and runs to the end of the
// transport packet. A 48 kHz AAC-LC ADTS header right after the header of an
// audio PES (stream_id 0xC0) counts as part of it. Anything that is not a
// video or audio PES start has length 9 and no time.
PesHeader ParsePesHeader(ByteSpan pes);

// The elementary stream data that follow the header within `pes`; none when
// the header's length runs past them.
inline ByteSpan EsData(ByteSpan pes, const PesHeader& header) {
    return pes.subspan(std::min<size_t>(header.length, pes.size()));
}

}  // namespace ts188

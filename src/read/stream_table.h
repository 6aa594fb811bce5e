// The (stream_type, PID) pairs that a file's PMTs have named, kept in a fixed
// number of slots: each pair once, in the slot it first took; a pair that
// finds no free slot is dropped (the stereoscopic probe's table). And the
// stream types the reader indexes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "read/parse_pmt.h"

namespace ts188 {

// The type and PID of a slot no pair has taken.
constexpr uint32_t kNoStream = 0xFFFFFFFFu;

// MPEG-2 video, H.264, H.265.
inline bool IsIndexedVideo(uint32_t streamType) {
    return streamType == 0x02 || streamType == 0x1B || streamType == 0x24;
}
// MPEG-1 audio, MPEG-2 audio, AAC in ADTS.
inline bool IsIndexedAudio(uint32_t streamType) {
    return streamType == 0x03 || streamType == 0x04 || streamType == 0x0F;
}

// Adds the pairs of `section` that the slots do not hold yet. `count` is one
// past the last slot taken; empty slots hold kNoStream in both arrays.
template <size_t Slots>
void MergeStreams(const PmtSection& section, uint32_t (&types)[Slots], uint32_t (&pids)[Slots],
                  uint32_t& count) {
    for (size_t i = 0; i < section.streamCount; ++i) {
        const PmtStream& s = section.streams[i];
        bool known = false;
        for (uint32_t slot = 0; slot < count && !known; ++slot)
            known = types[slot] == s.type && pids[slot] == s.pid;
        if (known) continue;
        for (uint32_t slot = 0; slot < Slots; ++slot) {
            if (types[slot] == kNoStream && pids[slot] == kNoStream) {
                types[slot] = s.type;
                pids[slot] = s.pid;
                if (slot + 1 > count) count = slot + 1;
                break;
            }
        }
    }
}

}  // namespace ts188

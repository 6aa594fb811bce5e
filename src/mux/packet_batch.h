// Packets of one frame gathered for the recording file, so that a frame
// costs one stream write (and one take of the stream's lock) instead of one
// per packet. Packets stay whole: the batch holds whole packets only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "mux/ts_packet.h"

namespace ts188 {

class PacketBatch {
public:
    static constexpr size_t kPackets = 256;

    // Adds one packet; writes the batch out first when it is full. False
    // when a write came up short.
    bool Add(std::FILE* file, const uint8_t* packet) {
        bool ok = true;
        if (used_ == sizeof bytes_) ok = Flush(file);
        std::memcpy(bytes_ + used_, packet, kPacketSize);
        used_ += kPacketSize;
        return ok;
    }

    bool Flush(std::FILE* file) {
        if (used_ == 0) return true;
        const bool ok = std::fwrite(bytes_, 1, used_, file) == used_;
        used_ = 0;
        return ok;
    }

private:
    uint8_t bytes_[kPackets * kPacketSize];
    size_t used_ = 0;
};

}  // namespace ts188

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

    // Whether the next packet needs the batch written out first.
    bool Full() const { return used_ == sizeof bytes_; }

    // Adds one packet to a batch that is not full.
    void Put(const uint8_t* packet) {
        std::memcpy(bytes_ + used_, packet, kPacketSize);
        used_ += kPacketSize;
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

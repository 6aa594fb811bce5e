// Gathers the elementary stream data of one video PES packet at a time from
// its transport packets into a fixed buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "read/packet_view.h"

namespace ts188 {

class PesGatherer {
  public:
    PesGatherer(uint8_t* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

    // Where the data of `packet` begin: after the header, the adaptation
    // field and, in a PES start packet, the PES header (9 bytes plus
    // PES_header_data_length for stream_id 0xE0 or 0xC0, else 9). Past the
    // end of the packet when the lengths say so; the end itself for a packet
    // without payload.
    static size_t DataOffset(const PacketView& packet);

    // Forgets the data gathered so far: a new PES packet begins.
    void Begin() {
        size_ = 0;
        started_ = true;
    }
    // Appends the data of one packet of the current PES packet, as far as the
    // buffer holds them; true when any were appended. Packets before the
    // first Begin are dropped: the data must begin at a PES start.
    bool Add(const PacketView& packet);

    ByteSpan Gathered() const { return ByteSpan(buffer_, size_); }

  private:
    uint8_t* buffer_;
    size_t capacity_;
    size_t size_ = 0;
    bool started_ = false;
};

}  // namespace ts188

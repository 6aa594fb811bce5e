// Read-only view of one 188-byte transport packet. Every offset or length
// taken from the stream goes through Bytes(), so nothing past the packet is
// ever looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ts188 {

using ByteSpan = std::span<const uint8_t>;

class PacketView {
  public:
    static constexpr size_t kSize = 188;
    static constexpr size_t kHeaderSize = 4;

    explicit PacketView(const uint8_t* packet) : p_(packet) {}

    bool HasSync() const { return p_[0] == 0x47; }
    // transport_error_indicator: a demodulator's mark of a damaged packet.
    bool TransportError() const { return (p_[1] & 0x80) != 0; }
    uint32_t Pid() const { return (static_cast<uint32_t>(p_[1] & 0x1F) << 8) | p_[2]; }
    bool UnitStart() const { return (p_[1] & 0x40) != 0; }
    uint32_t AdaptationControl() const { return (p_[3] >> 4) & 0x03; }
    // Control 2 (adaptation field only) and the reserved 0 carry no payload.
    bool HasPayload() const { return (AdaptationControl() & 0x01) != 0; }

    // Bytes of the adaptation field before the payload: 1 + its length when
    // adaptation_field_control is 3, else 0 (the payload is then taken to
    // follow the header directly).
    size_t AdaptationSkip() const { return AdaptationControl() == 3 ? 1u + p_[4] : 0u; }

    // The bytes from `offset` to the end of the packet; false when `offset`
    // lies past the end.
    bool Bytes(size_t offset, ByteSpan& out) const {
        if (offset > kSize) return false;
        out = ByteSpan(p_ + offset, kSize - offset);
        return true;
    }

    // The pointer_field of a unit start: the first payload byte, after an
    // adaptation field if there is one (some muxers pad their tables in
    // front). False when no payload byte lies inside the packet.
    bool PointerField(uint32_t& out) const {
        ByteSpan payload;
        if (!Bytes(kHeaderSize + AdaptationSkip(), payload) || payload.empty()) return false;
        out = payload[0];
        return true;
    }

    // Where a table section starts: after the pointer_field and the bytes it
    // skips.
    bool SectionStart(uint32_t pointerField, ByteSpan& section) const {
        return Bytes(kHeaderSize + AdaptationSkip() + 1 + pointerField, section);
    }

  private:
    const uint8_t* p_;
};

}  // namespace ts188

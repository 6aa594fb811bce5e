/*
 * Finds where a packet's elementary stream bytes begin and appends them to the caller's buffer
 * until that is full.
 */
#include "probe/pes_gatherer.h"

#include <algorithm>
#include <cstring>

namespace ts188 {

namespace {
constexpr size_t kPesFixedHeader = 9;
constexpr size_t kPesHeaderLengthByte = 8;
}  // namespace

size_t PesGatherer::DataOffset(const PacketView& packet) {
    if (!packet.HasPayload()) return PacketView::kSize;  // adaptation field only, or reserved
    size_t offset = PacketView::kHeaderSize + packet.AdaptationSkip();
    if (!packet.UnitStart()) return offset;
    ByteSpan pes;
    if (!packet.Bytes(offset, pes) || pes.size() < kPesFixedHeader) return PacketView::kSize;
    offset += kPesFixedHeader;
    const bool timedStream =
        pes[0] == 0x00 && pes[1] == 0x00 && pes[2] == 0x01 && (pes[3] == 0xE0 || pes[3] == 0xC0);
    // A length byte of 5 makes the header 9 + 5 = 14 bytes long.
    if (timedStream) offset += pes[kPesHeaderLengthByte];
    return offset;
}

bool PesGatherer::Add(const PacketView& packet) {
    if (!started_) return false;
    ByteSpan data;
    if (!packet.Bytes(DataOffset(packet), data)) return false;
    // size_ never exceeds capacity_, so the subtraction can't wrap: with 100 bytes of room and 184
    // of data, 100 are copied and the rest dropped.
    const size_t count = std::min(data.size(), capacity_ - size_);
    if (count == 0) return false;
    std::memcpy(buffer_ + size_, data.data(), count);
    size_ += count;
    return true;
}

}  // namespace ts188

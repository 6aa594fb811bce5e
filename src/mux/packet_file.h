// A file stream for transport packets, opened "wb" with a large buffer of
// the caller's.
#pragma once

#include <cstddef>
#include <cstdio>

#include "mux/byte_buffer.h"
#include "mux/ts_packet.h"

namespace ts188 {

// A stream buffer of whole packets. Every write of the muxer is whole packets
// too, so the stream hands the file system whole packets only: the buffer
// fills to a packet boundary before it goes out, and the C libraries (glibc,
// the Windows CRT) write what does not fit as whole buffers. A process killed
// at any moment leaves a file that ends at a packet boundary.
constexpr size_t PacketStreamBuffer(size_t atLeast) {
    return (atLeast + kPacketSize - 1) / kPacketSize * kPacketSize;
}

// Opens `path`; `streamBuffer` (allocated to `size` on first use) becomes
// the stream's buffer. It must outlive the stream, and is reused by the next
// file of the same output. Null when the file can't be opened.
std::FILE* OpenPacketFile(const char* path, ByteBuffer& streamBuffer, size_t size);

}  // namespace ts188

// A file stream for transport packets, opened "wb" with a large buffer of
// the caller's.
#pragma once

#include <cstddef>
#include <cstdio>

#include "mux/byte_buffer.h"

namespace ts188 {

// Opens `path`; `streamBuffer` (allocated to `size` on first use) becomes
// the stream's buffer. It must outlive the stream, and is reused by the next
// file of the same output. Null when the file can't be opened.
std::FILE* OpenPacketFile(const char* path, ByteBuffer& streamBuffer, size_t size);

}  // namespace ts188

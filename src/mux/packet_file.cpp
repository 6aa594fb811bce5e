#include "mux/packet_file.h"

namespace ts188 {

std::FILE* OpenPacketFile(const char* path, ByteBuffer& streamBuffer, size_t size) {
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return nullptr;
    // The buffer is ours: the C library ignores a size given without one.
    if (streamBuffer || streamBuffer.Allocate(size)) {
        std::setvbuf(f, reinterpret_cast<char*>(streamBuffer.data()), _IOFBF, streamBuffer.size());
    }
    return f;
}

}  // namespace ts188

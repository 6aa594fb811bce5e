#include "frame_split.h"

#include <cstring>

namespace ts188cli {

size_t FindStartCode(const uint8_t* data, size_t size, size_t from) {
    // Look for the 01 and then at the two bytes before it: compressed data
    // holds few 01 bytes, so memchr does most of the work.
    size_t i = from + 2;
    while (i < size) {
        const void* hit = std::memchr(data + i, 0x01, size - i);
        if (!hit) return size;
        i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
        if (data[i - 1] == 0 && data[i - 2] == 0) return i - 2;
        ++i;
    }
    return size;
}

}  // namespace ts188cli

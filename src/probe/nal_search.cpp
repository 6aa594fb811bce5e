#include "probe/nal_search.h"

#include <algorithm>
#include <cstring>

namespace ts188 {

namespace {
constexpr uint8_t kPrefixNalType = 14;
}  // namespace

std::optional<int> SearchPrefixNal(ByteSpan data) {
    const uint8_t* d = data.data();
    const size_t n = data.size();
    size_t p = 0;
    while (n - p >= 4) {
        const size_t r = n - p;
        size_t header = 0;  // position of the NAL header byte
        if (r >= 5 && d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1) {
            header = p + 3;
            p += 4;
        } else if (r >= 5 && d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 0 && d[p + 3] == 1) {
            header = p + 4;
            p += 5;
        } else if (r == 4 && d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1) {
            break;  // its header byte is not tested
        } else {
            // A start code at q needs a 0x01 at q + 2 or q + 3, so none
            // begins before the next 0x01 from p + 2 on, less three.
            if (p + 2 >= n) break;
            const void* one = std::memchr(d + p + 2, 0x01, n - (p + 2));
            if (!one) break;
            const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(one) - d);
            p = std::max(p + 1, at > 3 ? at - 3 : 0);
            continue;
        }
        if ((d[header] & 0x1F) != kPrefixNalType) continue;
        // The flag is the top bit of the byte after the header; a header
        // that ends the data tells nothing.
        if (p >= n) break;
        return (d[p] & 0x80) == 0 ? 1 : 0;
    }
    return std::nullopt;
}

}  // namespace ts188

#include "probe/nal_search.h"

#include <algorithm>
#include <cstring>

namespace ts188 {

namespace {
constexpr uint8_t kPrefixNalType = 14;
// Every step looks at most six bytes ahead (a four-byte start code, its
// header and the flag byte). With that many left, a step reads the same
// whatever follows; only the last bytes must wait for the end of the data.
constexpr size_t kLookAhead = 6;
}  // namespace

std::optional<int> PrefixNalSearch::Run(ByteSpan data, bool complete) {
    if (answer_) return answer_;
    const uint8_t* d = data.data();
    const size_t n = data.size();
    const size_t keep = complete ? 4 : kLookAhead;
    size_t p = position_;
    while (n > p && n - p >= keep) {
        const size_t r = n - p;
        size_t header = 0;  // position of the NAL header byte
        if (r >= 5 && d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1) {
            header = p + 3;
            p += 4;
        } else if (r >= 5 && d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 0 && d[p + 3] == 1) {
            header = p + 4;
            p += 5;
        } else if (r == 4 && d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1) {
            p = n;  // its header byte is not tested
            break;
        } else {
            // A start code at q needs a 0x01 at q + 2 or q + 3, so none
            // begins before the next 0x01 from p + 2 on, less three.
            const void* one = p + 2 < n ? std::memchr(d + p + 2, 0x01, n - (p + 2)) : nullptr;
            const size_t at = one ? static_cast<size_t>(static_cast<const uint8_t*>(one) - d) : n;
            p = std::max(p + 1, at > 3 ? at - 3 : 0);
            continue;
        }
        if ((d[header] & 0x1F) != kPrefixNalType) continue;
        // The flag is the top bit of the byte after the header; a header
        // that ends the data tells nothing.
        if (p >= n) break;
        answer_ = (d[p] & 0x80) == 0 ? 1 : 0;
        break;
    }
    position_ = p;
    return answer_;
}

std::optional<int> SearchPrefixNal(ByteSpan data) {
    PrefixNalSearch search;
    return search.Run(data, true);
}

}  // namespace ts188

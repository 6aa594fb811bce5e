#include "read/key_frame_detect.h"

namespace ts188 {

int32_t H264KeyFrame(ByteSpan data) {
    const uint8_t* d = data.data();
    const size_t n = data.size();
    size_t i = 0;
    while (i + 4 <= n) {
        size_t header = 0;  // position of the NAL header byte, 0 = no start code here
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            header = i + 3;
        } else if (i + 5 <= n && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1) {
            header = i + 4;
        }
        if (header == 0) {
            ++i;
            continue;
        }
        const uint32_t type = d[header] & 0x1F;
        if (type == 5) return 1;  // IDR slice
        if (type == 1) return 0;  // non-IDR slice
        i = header + 1;           // parameter sets, delimiter, SEI: keep looking
    }
    return 0;
}

int32_t Mpeg2KeyFrame(ByteSpan data) {
    const uint8_t* d = data.data();
    const size_t n = data.size();
    size_t i = 0;
    while (i + 4 <= n) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            if (d[i + 3] == 0x00) {
                // picture_coding_type sits in bits 5..3 of the second byte after
                // the start code; a header cut off by the packet end is no I picture.
                if (i + 5 >= n) return 0;
                return ((d[i + 5] >> 3) & 0x07) == 1 ? 1 : 0;
            }
            i += 4;
            continue;
        }
        ++i;
    }
    return 0;
}

int32_t DetectKeyFrame(uint32_t streamType, ByteSpan data) {
    if (streamType == kStreamTypeH264) return H264KeyFrame(data);
    if (streamType == kStreamTypeMpeg2Video) return Mpeg2KeyFrame(data);
    return 0;
}

}  // namespace ts188

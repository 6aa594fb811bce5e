#include "annexb_splitter.h"

namespace ts188cli {

namespace {

// How one NAL unit takes part in the access unit structure.
struct NalRole {
    bool vcl = false;         // a coded slice of the primary picture
    bool firstSlice = false;  // vcl: this slice starts a new picture
    bool opensUnit = false;   // non-vcl: begins a new access unit after a slice
    bool key = false;         // vcl: IDR / IRAP
};

// Reads the role of the NAL unit whose header starts at h; returns an error
// text, or nullptr. `avail` is the number of bytes from h in the window.
using RoleReader = const char* (*)(const uint8_t* h, size_t avail, bool& needMore, NalRole& role);

const char* H264Role(const uint8_t* h, size_t avail, bool& needMore, NalRole& role) {
    if (avail < 1) return needMore = true, nullptr;
    if (h[0] & 0x80) return "forbidden_zero_bit set in an H.264 NAL unit header";
    const int type = h[0] & 0x1F;
    switch (type) {
        case 1:  // non-IDR slice
        case 2:  // slice data partition A (carries first_mb_in_slice)
        case 5:  // IDR slice
            if (avail < 2) return needMore = true, nullptr;
            role.vcl = true;
            role.firstSlice = (h[1] & 0x80) != 0;  // first_mb_in_slice ue(v) == 0
            role.key = type == 5;
            break;
        case 6:   // SEI
        case 7:   // sequence parameter set
        case 8:   // picture parameter set
        case 9:   // access unit delimiter
        case 14:  // prefix NAL unit
        case 15:  // subset sequence parameter set
        case 16:
        case 17:
        case 18:  // reserved, open a unit like SEI does
            role.opensUnit = true;
            break;
        default:  // partitions B/C, end of sequence/stream, filler, extension slices
            break;
    }
    return nullptr;
}

const char* HevcRole(const uint8_t* h, size_t avail, bool& needMore, NalRole& role) {
    if (avail < 2) return needMore = true, nullptr;
    if (h[0] & 0x80) return "forbidden_zero_bit set in an H.265 NAL unit header";
    if ((h[1] & 0x07) == 0) return "nuh_temporal_id_plus1 is 0 in an H.265 NAL unit header";
    const int type = (h[0] >> 1) & 0x3F;
    if (type <= 31) {
        if (avail < 3) return needMore = true, nullptr;
        role.vcl = true;
        role.firstSlice = (h[2] & 0x80) != 0;  // first_slice_segment_in_pic_flag
        role.key = type >= 16 && type <= 23;   // BLA, IDR, CRA and reserved IRAP types
    } else {
        // VPS, SPS, PPS, AUD, prefix SEI and the reserved/unspecified types
        // that may lead a unit; EOS, EOB, filler and suffix SEI close one.
        role.opensUnit = (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) ||
                         (type >= 48 && type <= 55);
    }
    return nullptr;
}

bool IsDelimiter(const uint8_t* h, bool hevc) {
    return hevc ? ((h[0] >> 1) & 0x3F) == 35 : (h[0] & 0x1F) == 9;
}

SplitResult SplitAnnexB(const uint8_t* d, size_t size, bool final, bool hevc) {
    if (size == 0) return final ? SplitResult::End() : SplitResult::NeedMore();
    size_t pos;  // position of the 00 00 01 of the current NAL unit
    if (size >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) {
        pos = 0;
    } else if (size >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) {
        pos = 1;
    } else if (size < 4 && !final) {
        return SplitResult::NeedMore();
    } else {
        return SplitResult::Error("expected a start code (00 00 01)", 0);
    }
    const RoleReader readRole = hevc ? HevcRole : H264Role;
    bool sawSlice = false;
    bool key = false;
    for (bool firstNal = true;; firstNal = false) {
        const size_t h = pos + 3;
        bool needMore = false;
        NalRole role;
        if (const char* bad = readRole(d + h, size - h, needMore, role)) {
            return SplitResult::Error(bad, h);
        }
        if (needMore) {
            if (!final) return SplitResult::NeedMore();
            return SplitResult::Error("NAL unit header cut off at the end of the input", h);
        }
        if (!firstNal) {
            const bool opens = IsDelimiter(d + h, hevc) ||
                               (sawSlice && (role.opensUnit || (role.vcl && role.firstSlice)));
            if (opens) {
                const size_t begin = d[pos - 1] == 0 ? pos - 1 : pos;  // zero_byte of 00 00 00 01
                return SplitResult::Frame(begin, key);
            }
        }
        if (role.vcl) {
            sawSlice = true;
            key = key || role.key;
        }
        const size_t next = FindStartCode(d, size, h + 1);
        if (next == size) {
            if (!final) return SplitResult::NeedMore();
            if (!sawSlice) {
                return SplitResult::Error("access unit without a slice at the end of the input", 0);
            }
            return SplitResult::Frame(size, key);
        }
        pos = next;
    }
}

}  // namespace

SplitResult SplitH264(const uint8_t* data, size_t size, bool final) {
    return SplitAnnexB(data, size, final, false);
}

SplitResult SplitHevc(const uint8_t* data, size_t size, bool final) {
    return SplitAnnexB(data, size, final, true);
}

}  // namespace ts188cli

// Splits an H.264 or H.265 Annex-B byte stream into access units the way a
// decoder delimits them.
#pragma once

#include "frame_split.h"

namespace ts188cli {

// The access unit at the start of `data`, which must begin with a start code
// (00 00 01 or 00 00 00 01). A new access unit begins at an access unit
// delimiter, at a parameter set, SEI or similar unit that follows a slice of
// the current unit, and at a slice that starts a new picture
// (first_mb_in_slice 0, first_slice_segment_in_pic_flag 1). The four-byte
// start code's leading zero belongs to the unit it introduces. Key: an IDR
// slice (H.264), an IRAP slice (H.265).
SplitResult SplitH264(const uint8_t* data, size_t size, bool final);
SplitResult SplitHevc(const uint8_t* data, size_t size, bool final);

}  // namespace ts188cli

// Splits an MPEG-1/MPEG-2 video elementary stream into coded frames.
#pragma once

#include "frame_split.h"

namespace ts188cli {

// The frame at the start of `data`, which must begin with a start code: the
// sequence header, GOP header and picture header that lead it, the picture's
// extensions and slices, up to the next sequence header, GOP header or
// picture header. The two field pictures of a field-coded frame make one
// frame. Key: an I picture.
SplitResult SplitMpeg2Video(const uint8_t* data, size_t size, bool final);

}  // namespace ts188cli

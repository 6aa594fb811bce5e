// Splits audio elementary streams into frames by their headers: ADTS (AAC)
// by frame_length, MPEG-1/2 audio by bitrate, sample rate and padding.
#pragma once

#include "frame_split.h"

namespace ts188cli {

// One ADTS frame (header and raw data blocks); samples = 1024 per raw block.
SplitResult SplitAdts(const uint8_t* data, size_t size, bool final);

// One MPEG-1, MPEG-2 or MPEG-2.5 audio frame of layer I, II or III.
// Free-format streams (bitrate index 0) are refused.
SplitResult SplitMpegAudio(const uint8_t* data, size_t size, bool final);

// Bytes of an ID3v2 tag at the start of `data` (0 if there is none). Needs
// the 10-byte tag header; the tag body may lie beyond `size`.
size_t Id3v2TagSize(const uint8_t* data, size_t size);

}  // namespace ts188cli

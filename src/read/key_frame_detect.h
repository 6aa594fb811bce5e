// Stream types whose key frames the reader tells apart, and the key frame
// answer for one buffer of elementary stream bytes taken whole.
#pragma once

#include <cstdint>

#include "read/packet_view.h"

namespace ts188 {

constexpr uint32_t kStreamTypeMpeg2Video = 0x02;
constexpr uint32_t kStreamTypeH264 = 0x1B;

// 1 when `data`, as the start of a PES's elementary stream bytes, decides
// for a key frame (see KeyFrameSearch); 0 otherwise, undecided included.
int32_t DetectKeyFrame(uint32_t streamType, ByteSpan data);

}  // namespace ts188

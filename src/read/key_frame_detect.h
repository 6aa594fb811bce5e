// Whether the first transport packet of a video PES starts a key frame,
// judged from the elementary stream bytes that packet carries.
#pragma once

#include <cstdint>

#include "read/packet_view.h"

namespace ts188 {

constexpr uint32_t kStreamTypeMpeg2Video = 0x02;
constexpr uint32_t kStreamTypeH264 = 0x1B;

// 1 when an IDR slice comes before any non-IDR slice, else 0.
int32_t H264KeyFrame(ByteSpan data);
// 1 when the first picture header is an I picture, else 0.
int32_t Mpeg2KeyFrame(ByteSpan data);
// By stream_type; 0 for any other type.
int32_t DetectKeyFrame(uint32_t streamType, ByteSpan data);

}  // namespace ts188

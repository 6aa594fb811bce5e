// The search of one PES packet's H.264 data for its first prefix NAL unit.
#pragma once

#include <optional>

#include "read/packet_view.h"

namespace ts188 {

// 1 when the first prefix NAL unit (nal_unit_type 14) announces multiview
// video (svc_extension_flag 0), 0 when it announces scalable video; nothing
// when the data hold no prefix NAL unit whose flag can be read. A start code
// that begins in the last four bytes is not looked at.
std::optional<int> SearchPrefixNal(ByteSpan data);

}  // namespace ts188

// The program association section: which PID carries the program's map.
#pragma once

#include <cstdint>
#include <optional>

#include "read/packet_view.h"

namespace ts188 {

// `section` starts at table_id and runs to the end of the packet. Gives the
// PID of the last entry whose program_number is not 0; nothing when the
// section has no such entry or its section_length points past the packet.
std::optional<uint32_t> ParsePat(ByteSpan section);

}  // namespace ts188

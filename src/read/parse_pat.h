// The program association section: which PID carries the program's map.
#pragma once

#include <cstdint>
#include <optional>

#include "read/packet_view.h"

namespace ts188 {

struct PatProgram {
    uint32_t number;  // program_number, never 0
    uint32_t pmtPid;
};

// `section` starts at table_id and runs to the end of the packet. Gives the
// first entry in loop order whose program_number is not 0 (0 names the
// network PID); nothing when the section has no such entry or its
// section_length points past the packet.
std::optional<PatProgram> ParsePatProgram(ByteSpan section);
// The PMT PID of that program.
std::optional<uint32_t> ParsePat(ByteSpan section);

}  // namespace ts188

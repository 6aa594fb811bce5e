#include "read/parse_pat.h"

namespace ts188 {

std::optional<PatProgram> ParsePatProgram(ByteSpan section) {
    if (section.size() < 3) return std::nullopt;
    const size_t sectionLength = (static_cast<size_t>(section[1] & 0x0F) << 8) | section[2];
    if (3 + sectionLength > section.size()) return std::nullopt;
    if (sectionLength < 13) return std::nullopt;  // no room for a program entry
    // Entries follow the 5 header bytes after section_length; the CRC ends it.
    const size_t entries = (sectionLength - 9) / 4;
    for (size_t i = 0; i < entries; ++i) {
        const uint8_t* e = section.data() + 8 + 4 * i;
        const uint32_t program = (static_cast<uint32_t>(e[0]) << 8) | e[1];
        if (program == 0) continue;  // network PID
        return PatProgram{program, (static_cast<uint32_t>(e[2] & 0x1F) << 8) | e[3]};
    }
    return std::nullopt;
}

std::optional<uint32_t> ParsePat(ByteSpan section) {
    if (const auto program = ParsePatProgram(section)) return program->pmtPid;
    return std::nullopt;
}

}  // namespace ts188

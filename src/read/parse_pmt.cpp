#include "read/parse_pmt.h"

namespace ts188 {

namespace {
uint32_t Field12(const uint8_t* p) { return (static_cast<uint32_t>(p[0] & 0x0F) << 8) | p[1]; }
uint32_t Field13(const uint8_t* p) { return (static_cast<uint32_t>(p[0] & 0x1F) << 8) | p[1]; }
}  // namespace

bool ParsePmt(ByteSpan section, PmtSection& out) {
    if (section.size() < 12) return false;
    const uint8_t* s = section.data();
    const size_t sectionLength = Field12(s + 1);
    if (3 + sectionLength > section.size()) return false;
    const size_t programInfoLength = Field12(s + 10);
    // 9 header bytes after section_length and the 4-byte CRC are not streams.
    if (sectionLength < 13 + programInfoLength) return false;
    out.tableId = s[0];
    out.programNumber = (static_cast<uint32_t>(s[3]) << 8) | s[4];
    out.version = (s[5] >> 1) & 0x1F;
    out.current = (s[5] & 0x01) != 0;
    out.pcrPid = Field13(s + 8);
    out.streamCount = 0;
    size_t pos = 12 + programInfoLength;
    const size_t end = pos + (sectionLength - 13 - programInfoLength);
    // A fragment, or an entry whose descriptors would run past the section,
    // ends the loop: the whole entries before it stand.
    while (end - pos >= 5 && out.streamCount < PmtSection::kMaxStreams) {
        const size_t esInfoLength = Field12(s + pos + 3);
        if (esInfoLength > end - pos - 5) break;
        out.streams[out.streamCount++] = PmtStream{s[pos], Field13(s + pos + 1)};
        pos += 5 + esInfoLength;
    }
    return true;
}

}  // namespace ts188

/*
 * Computes the section checksum a byte at a time from a table that FillCrcTable must have filled
 * beforehand; a count of zero gives back 0xFFFFFFFF.
 */
#include "base/crc32_mpeg.h"

namespace ts188 {

void FillCrcTable(CrcTable& table) {
    constexpr uint32_t kPolynomial = 0x04C11DB7;
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ kPolynomial : c << 1;
        table[i] = c;
    }
}

uint32_t crc32Mpeg(const CrcTable& table, const uint8_t* bytes, size_t count) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < count; ++i) crc = table[(crc >> 24) ^ bytes[i]] ^ (crc << 8);
    return crc;
}

}  // namespace ts188

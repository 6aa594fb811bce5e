// CRC-32/MPEG-2 of the program table sections: polynomial 0x04C11DB7, most
// significant bit first, initial value 0xFFFFFFFF, no final inversion.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ts188 {

using CrcTable = std::array<uint32_t, 256>;

void FillCrcTable(CrcTable& table);
uint32_t crc32Mpeg(const CrcTable& table, const uint8_t* bytes, size_t count);

}  // namespace ts188

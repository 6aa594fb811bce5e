// Mapping of internal outcomes to the interface's result codes.
#pragma once

#include <cstdint>
#include <limits>

#include "ts188.h"

namespace ts188 {

constexpr long kOk = 0;

static_assert(E_POINTER < 0 && E_FAIL < 0, "result codes are negative on every data model");
static_assert(static_cast<uint32_t>(E_POINTER) == 0x80004003u, "E_POINTER is 0x80004003");
static_assert(static_cast<uint32_t>(E_FAIL) == 0x80004005u, "E_FAIL is 0x80004005");

inline long Result(bool ok) { return ok ? kOk : E_FAIL; }

// Sizes, counts and durations are 32-bit at the interface, whatever the width
// of unsigned long.
inline bool Fits32(unsigned long value) {
    return static_cast<unsigned long long>(value) <= std::numeric_limits<uint32_t>::max();
}

}  // namespace ts188

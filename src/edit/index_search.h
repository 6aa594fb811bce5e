// Binary searches of a time-ordered index for the entries around a time.
#pragma once

#include <cstddef>
#include <span>

#include "read/ts_index_entry.h"

namespace ts188 {

using IndexEntries = std::span<const TsIndexEntry>;

// Both need a non-empty index. A time that compares with nothing (NaN) gives
// entry 0 in both.

// An entry whose time equals `time`, else the last one with an earlier time,
// else entry 0.
size_t FloorSearch(IndexEntries entries, double time);

// An entry whose time equals `time`, else the first one with a later time,
// else the last entry.
size_t CeilingSearch(IndexEntries entries, double time);

}  // namespace ts188

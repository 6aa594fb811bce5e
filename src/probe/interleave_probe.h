// Whether a stream file's first twenty video samples come in pairs of equal
// times: (0, 1), (2, 3), ..., (18, 19).
#pragma once

#include <cstdint>

namespace ts188 {

constexpr uint32_t kInterleaveEntries = 20;

// 0 with `answer` 1 (all ten pairs equal) or 0; E_FAIL, `answer` untouched,
// when the file can't be opened or has fewer than twenty video samples. With
// a summary the probe waits for the background scan to index the twenty
// entries, and fails when the scan ends before.
long ProbeInterleave(const char* path, int& answer);

}  // namespace ts188

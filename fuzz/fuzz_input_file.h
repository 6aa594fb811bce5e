// The exported functions take a path, so each fuzz target writes its input
// to a file of its own process under TMPDIR (or /tmp) first.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace ts188fuzz {

// TMPDIR/ts188_<target>_fuzz_<pid><suffix>, e.g. "ts188_edit_fuzz_123_src.ts".
inline std::string TempPath(const char* target, const char* suffix) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/ts188_" + target + "_fuzz_" +
           std::to_string(getpid()) + suffix;
}

// Replaces the file at `path` with `size` bytes; false when it can't be created.
inline bool WriteInput(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    return true;
}

}  // namespace ts188fuzz

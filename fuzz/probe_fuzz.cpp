// libFuzzer target: arbitrary bytes probed as a stream file through both
// exported probes. The answers must keep to their ranges; the sanitizers
// watch every buffer on the way.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ts188.h"

namespace {

const std::string& InputPath() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir && *dir ? dir : "/tmp") + "/ts188_probe_fuzz_" +
               std::to_string(getpid()) + ".ts";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(InputPath().c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);

    int stereo = 7;
    const long code = TsIs3D(InputPath().c_str(), &stereo);
    if (code != 0 && code != E_FAIL) __builtin_trap();
    if (stereo != 0 && stereo != 1) __builtin_trap();
    if (code == E_FAIL && stereo != 0) __builtin_trap();

    int interleaved = 7;
    const long pairs = TsIsInterleave(InputPath().c_str(), &interleaved);
    if (pairs == 0 && interleaved != 0 && interleaved != 1) __builtin_trap();
    if (pairs != 0 && (pairs != E_FAIL || interleaved != 7)) __builtin_trap();
    return 0;
}

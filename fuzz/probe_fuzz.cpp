// libFuzzer target: arbitrary bytes probed as a stream file through both
// exported probes. The answers must keep to their ranges; the sanitizers
// watch every buffer on the way.
#include <cstdint>
#include <string>

#include "fuzz_input_file.h"
#include "ts188.h"

namespace {

const std::string& InputPath() {
    static const std::string path = ts188fuzz::TempPath("probe", ".ts");
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!ts188fuzz::WriteInput(InputPath(), data, size)) return 0;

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

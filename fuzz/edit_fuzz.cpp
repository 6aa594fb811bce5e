// libFuzzer target for the interval cut: the first 16 bytes are the start
// and end times (any bit pattern, NaN and infinities included), the rest is
// the source file. A single cut must be a run of whole source packets that
// begins at a packet boundary; the sanitizers watch the buffers.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input_file.h"
#include "ts188.h"

namespace {

constexpr size_t kPacket = 188;

const std::string& SourcePath() {
    static const std::string path = ts188fuzz::TempPath("edit", "_src.ts");
    return path;
}
const std::string& DestinationPath() {
    static const std::string path = ts188fuzz::TempPath("edit", "_dst.ts");
    return path;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return bytes;
    uint8_t buffer[1 << 14];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    return bytes;
}

bool IsAlignedSlice(const std::vector<uint8_t>& cut, const uint8_t* source, size_t size) {
    if (cut.empty()) return true;
    if (cut.size() % kPacket != 0 || cut.size() > size) return false;
    for (size_t at = 0; at + cut.size() <= size; at += kPacket) {
        if (std::memcmp(source + at, cut.data(), cut.size()) == 0) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 16) return 0;
    double start = 0, end = 0;
    std::memcpy(&start, data, 8);
    std::memcpy(&end, data + 8, 8);
    const uint8_t* source = data + 16;
    const size_t sourceSize = size - 16;
    if (!ts188fuzz::WriteInput(SourcePath(), source, sourceSize)) return 0;

    void* editor = nullptr;
    if (TsEditCreate(SourcePath().c_str(), DestinationPath().c_str(), &editor) != 0) return 0;
    if (TsEditSetInterval(editor, start, end, 0, 0) != 0) __builtin_trap();
    const long once = TsEditTransform(editor);
    if (once != 0 && once != E_FAIL) __builtin_trap();
    if (TsEditDestroy(editor) != 0) __builtin_trap();
    if (once == 0 && !IsAlignedSlice(ReadAll(DestinationPath()), source, sourceSize))
        __builtin_trap();

    // Again with the times swapped, twice, and without an interval first.
    if (TsEditCreate(SourcePath().c_str(), DestinationPath().c_str(), &editor) != 0)
        __builtin_trap();
    TsEditTransform(editor);
    TsEditSetInterval(editor, end, start, start, end);
    TsEditTransform(editor);
    TsEditTransform(editor);
    TsEditDestroy(editor);
    return 0;
}

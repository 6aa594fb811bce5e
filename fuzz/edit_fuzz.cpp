// libFuzzer target for the interval cut: the first 16 bytes are the start
// and end times (any bit pattern, NaN and infinities included), the rest is
// the source file. A single cut must be made of whole source packets (188
// bytes, or 192 with their prefix), in source order; the sanitizers watch
// the buffers.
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

// Whether `cut` is made of whole packets of `stride` bytes, each a stretch
// of the source, in source order (a cut may leave packets of one PID out, and
// the source may have garbage between its packets).
bool PacketsOfTheSource(const std::vector<uint8_t>& cut, size_t stride, const uint8_t* source,
                        size_t size) {
    if (cut.size() % stride != 0) return false;
    size_t from = 0;
    for (size_t at = 0; at < cut.size(); at += stride) {
        bool found = false;
        for (; from + stride <= size; ++from) {
            if (std::memcmp(source + from, cut.data() + at, stride) == 0) {
                found = true;
                from += stride;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

bool IsCutOfTheSource(const std::vector<uint8_t>& cut, const uint8_t* source, size_t size) {
    if (cut.empty()) return true;
    if (cut.size() > size) return false;
    return PacketsOfTheSource(cut, kPacket, source, size) ||
           PacketsOfTheSource(cut, kPacket + 4, source, size);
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
    if (once == 0 && !IsCutOfTheSource(ReadAll(DestinationPath()), source, sourceSize))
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

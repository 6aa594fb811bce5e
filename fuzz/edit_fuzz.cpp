// libFuzzer target for the interval cut: the first 16 bytes are the start
// and end times (any bit pattern, NaN and infinities included), the rest is
// the source file. A single cut must be made of whole source packets (188
// bytes, or 192 with their prefix), in source order, each with its sync byte
// at a packet boundary, whatever damage lies between the source's packets;
// a source that begins with a PAT and its PMT gives a cut that begins with a
// PAT and holds a PMT. The sanitizers watch the buffers.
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

uint32_t PidAt(const uint8_t* packet) { return (uint32_t{packet[1]} & 0x1F) << 8 | packet[2]; }

// Whether every packet of `cut` has its sync byte where the stride puts it.
bool SyncAtEveryBoundary(const std::vector<uint8_t>& cut, size_t stride) {
    if (cut.size() % stride != 0) return false;
    for (size_t at = stride - kPacket; at < cut.size(); at += stride) {
        if (cut[at] != 0x47) return false;
    }
    return true;
}

// The PMT PID when the source's first two packets are a PAT and the PMT it
// names (as a muxer starts a file), their sync bytes confirmed by the next
// packet's as a reader's walk confirms them; 0 otherwise.
uint32_t LeadingPmtPid(const uint8_t* source, size_t size) {
    if (size < 3 * kPacket || source[0] != 0x47 || source[kPacket] != 0x47 ||
        source[2 * kPacket] != 0x47)
        return 0;
    if (PidAt(source) != 0 || (source[1] & 0x40) == 0 || (source[3] & 0x30) != 0x10) return 0;
    // pointer_field 0, then the PAT section: its first program's PID.
    const uint8_t* section = source + 5;
    if (source[4] != 0 || section[0] != 0x00) return 0;
    const uint32_t pid = (uint32_t{section[10]} & 0x1F) << 8 | section[11];
    return pid != 0 && PidAt(source + kPacket) == pid ? pid : 0;
}

bool IsCutOfTheSource(const std::vector<uint8_t>& cut, const uint8_t* source, size_t size) {
    if (cut.empty()) return true;
    if (cut.size() > size) return false;
    size_t stride = 0;
    for (size_t candidate : {kPacket, kPacket + 4}) {
        if (SyncAtEveryBoundary(cut, candidate) && PacketsOfTheSource(cut, candidate, source, size))
            stride = candidate;
    }
    if (stride == 0) return false;
    if (const uint32_t pmtPid = stride == kPacket ? LeadingPmtPid(source, size) : 0) {
        if (PidAt(cut.data()) != 0) return false;
        bool pmt = false;
        for (size_t at = 0; at < cut.size() && !pmt; at += stride) pmt = PidAt(&cut[at]) == pmtPid;
        if (!pmt) return false;
    }
    return true;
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

// What an elementary stream splitter says about the bytes at the start of a
// window: one whole frame, a need for more bytes, the end, or an error.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ts188cli {

enum class SplitStatus { kFrame, kNeedMore, kEnd, kError };

struct SplitResult {
    SplitStatus status = SplitStatus::kEnd;
    size_t size = 0;              // kFrame: bytes of the frame at the start of the window
    bool key = false;             // kFrame, video: a key picture (IDR, IRAP, I picture)
    uint32_t samples = 0;         // kFrame, audio: samples per channel
    uint32_t sampleRate = 0;      // kFrame, audio: Hz
    const char* error = nullptr;  // kError: what is wrong (static text)
    size_t errorOffset = 0;       // kError: where, from the start of the window

    static SplitResult Frame(size_t size, bool key) {
        SplitResult r;
        r.status = SplitStatus::kFrame;
        r.size = size;
        r.key = key;
        return r;
    }
    static SplitResult AudioFrame(size_t size, uint32_t samples, uint32_t sampleRate) {
        SplitResult r = Frame(size, true);
        r.samples = samples;
        r.sampleRate = sampleRate;
        return r;
    }
    static SplitResult NeedMore() {
        SplitResult r;
        r.status = SplitStatus::kNeedMore;
        return r;
    }
    static SplitResult End() { return SplitResult{}; }
    static SplitResult Error(const char* what, size_t offset) {
        SplitResult r;
        r.status = SplitStatus::kError;
        r.error = what;
        r.errorOffset = offset;
        return r;
    }
};

// A splitter looks at data[0, size) and finds the frame that begins at 0.
// `final` says that no more bytes follow (the end of the input is in the
// window); without it a splitter may ask for more instead of deciding.
using SplitFunction = SplitResult (*)(const uint8_t* data, size_t size, bool final);

// Position of the next three-byte start code 00 00 01 at or after `from`, or
// `size` when there is none.
size_t FindStartCode(const uint8_t* data, size_t size, size_t from);

}  // namespace ts188cli

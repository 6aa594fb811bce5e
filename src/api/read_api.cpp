// Exported frames of the reading family.
#include <cstdint>

#include "api/guarded_call.h"
#include "base/result_codes.h"
#include "read/ts_reader.h"

using ts188::Fits32;
using ts188::GuardedCreate;
using ts188::GuardedDestroy;
using ts188::GuardedUse;
using ts188::kOk;
using ts188::TsReader;

namespace ts188 {
template <>
struct HandleTag<TsReader> {
    static constexpr uint64_t kValue = 0x7473313838524458ull;  // "ts188RDX"
};
}  // namespace ts188

namespace {

// The interface's sizes are 32-bit: a longer sample fails (the fetch copies
// no more than that), and no output is written on failure.
long FetchThroughFrame(TsReader& reader, bool video, unsigned long index, unsigned char* buffer,
                       unsigned long* size, double* time, int* key) {
    if (!Fits32(index)) return E_FAIL;
    const uint32_t i = static_cast<uint32_t>(index);
    uint64_t length = 0;
    double t = 0.0;
    int32_t flag = 0;
    uint64_t* sized = size ? &length : nullptr;
    const long r = video ? reader.FetchVideoSample(i, buffer, sized, time ? &t : nullptr,
                                                   key ? &flag : nullptr)
                         : reader.FetchAudioSample(i, buffer, sized, time ? &t : nullptr);
    if (r < 0) return r;
    if (length > UINT32_MAX) return E_FAIL;
    if (size) *size = static_cast<unsigned long>(length);
    if (time) *time = t;
    if (key) *key = flag;
    return kOk;
}

}  // namespace

long TsReadCreate(const char* path, void** handle) {
    return GuardedCreate<TsReader>(handle, [&](TsReader& reader) { return reader.Open(path, 0); });
}

long TsReadGetProperty(void* handle, double* duration, unsigned long* videoSamples,
                       unsigned long* audioSamples) {
    return GuardedUse<TsReader>(handle, [&](TsReader& reader) {
        double d = 0.0;
        uint32_t video = 0;
        uint32_t audio = 0;
        reader.GetProperty(d, video, audio);
        *duration = d;
        *videoSamples = video;
        *audioSamples = audio;
        return kOk;
    });
}

long TsReadGetVideoSample(void* handle, unsigned long index, unsigned char* buffer,
                          unsigned long* size, double* time, int* key) {
    return GuardedUse<TsReader>(handle, [&](TsReader& reader) {
        return FetchThroughFrame(reader, true, index, buffer, size, time, key);
    });
}

long TsReadGetAudioSample(void* handle, unsigned long index, unsigned char* buffer,
                          unsigned long* size, double* time) {
    return GuardedUse<TsReader>(handle, [&](TsReader& reader) {
        return FetchThroughFrame(reader, false, index, buffer, size, time, nullptr);
    });
}

long TsReadDestroy(void* handle) {
    return GuardedDestroy<TsReader>(handle, [](TsReader& reader) {
        reader.Close();
        return kOk;
    });
}

// Exported frames of the reading family.
#include <cstdint>
#include <new>

#include "base/result_codes.h"
#include "read/ts_reader.h"

using ts188::Fits32;
using ts188::kOk;
using ts188::TsReader;

namespace {

TsReader* Reader(void* handle) { return static_cast<TsReader*>(handle); }

// The interface's sizes are 32-bit: a longer sample fails (the fetch copies
// no more than that), and no output is written on failure.
long FetchThroughFrame(TsReader* reader, bool video, unsigned long index, unsigned char* buffer,
                       unsigned long* size, double* time, int* key) {
    if (!Fits32(index)) return E_FAIL;
    const uint32_t i = static_cast<uint32_t>(index);
    uint64_t length = 0;
    double t = 0.0;
    int32_t flag = 0;
    uint64_t* sized = size ? &length : nullptr;
    const long r = video ? reader->FetchVideoSample(i, buffer, sized, time ? &t : nullptr,
                                                    key ? &flag : nullptr)
                         : reader->FetchAudioSample(i, buffer, sized, time ? &t : nullptr);
    if (r < 0) return r;
    if (length > UINT32_MAX) return E_FAIL;
    if (size) *size = static_cast<unsigned long>(length);
    if (time) *time = t;
    if (key) *key = flag;
    return kOk;
}

}  // namespace

long TsReadCreate(const char* path, void** handle) {
    if (!handle) return E_POINTER;
    TsReader* reader = new (std::nothrow) TsReader;
    if (!reader) return E_FAIL;
    if (reader->Open(path, 0) < 0) {
        delete reader;
        return E_FAIL;
    }
    *handle = reader;
    return kOk;
}

long TsReadGetProperty(void* handle, double* duration, unsigned long* videoSamples,
                       unsigned long* audioSamples) {
    if (!handle) return E_POINTER;
    double d = 0.0;
    uint32_t video = 0;
    uint32_t audio = 0;
    Reader(handle)->GetProperty(d, video, audio);
    *duration = d;
    *videoSamples = video;
    *audioSamples = audio;
    return kOk;
}

long TsReadGetVideoSample(void* handle, unsigned long index, unsigned char* buffer,
                          unsigned long* size, double* time, int* key) {
    if (!handle) return E_POINTER;
    return FetchThroughFrame(Reader(handle), true, index, buffer, size, time, key);
}

long TsReadGetAudioSample(void* handle, unsigned long index, unsigned char* buffer,
                          unsigned long* size, double* time) {
    if (!handle) return E_POINTER;
    return FetchThroughFrame(Reader(handle), false, index, buffer, size, time, nullptr);
}

long TsReadDestroy(void* handle) {
    if (!handle) return E_POINTER;
    TsReader* reader = Reader(handle);
    reader->Close();
    delete reader;
    return kOk;
}

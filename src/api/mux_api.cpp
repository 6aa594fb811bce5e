// Exported frames of the muxing family.
#include <new>

#include "base/result_codes.h"
#include "mux/ts_writer.h"

using ts188::Fits32;
using ts188::kOk;
using ts188::Result;
using ts188::TsWriter;

namespace {
TsWriter* Writer(void* handle) { return static_cast<TsWriter*>(handle); }
}  // namespace

long TsCreate(const char* recordPath, const char* segmentTemplate, const char* playlistPath,
              const char* segmentUrl, const char* host, void** handle,
              const char* fixedPlaylistPath, const char* fixedUrl, int resume) {
    if (!handle) return E_POINTER;
    TsWriter* writer = new (std::nothrow) TsWriter(TsWriter::ClockDrive::kOwnTimer);
    if (!writer) return E_FAIL;
    if (!writer->Open(recordPath, segmentTemplate, playlistPath, segmentUrl, host,
                      fixedPlaylistPath, fixedUrl, resume)) {
        delete writer;
        return E_FAIL;
    }
    *handle = writer;
    return kOk;
}

long TsSetType(void* handle, CODECTYPE type) {
    if (!handle) return E_POINTER;
    return Result(Writer(handle)->SetVideoCodec(static_cast<int>(type)));
}

long TsSetAudioType(void* handle, AUDIOCODECTYPE type) {
    if (!handle) return E_POINTER;
    return Result(Writer(handle)->SetAudioCodec(static_cast<int>(type)));
}

long TsSetUserPrivate(void* handle) {
    if (!handle) return E_POINTER;
    return Result(Writer(handle)->EnableSummary());
}

long TsSetFileSegmentDuration(void* handle, unsigned long durationMs) {
    if (!handle) return E_POINTER;
    if (!Fits32(durationMs)) return E_FAIL;
    return Result(Writer(handle)->SetSegmentDuration(static_cast<uint32_t>(durationMs)));
}

long TsSetCallBack(void* handle, TsOutputCallback callback, void* user) {
    if (!handle) return E_POINTER;
    return Result(Writer(handle)->InstallCallback(callback, user));
}

long TsWriteVideo(void* handle, double time, unsigned char* data, unsigned long size, int key,
                  double timeShift) {
    if (!handle) return E_POINTER;
    if (!Fits32(size)) return E_FAIL;
    return Result(
        Writer(handle)->WriteVideo(time, data, static_cast<uint32_t>(size), key, timeShift));
}

long TsWriteAudio(void* handle, double time, unsigned char* data, unsigned long size,
                  double timeShift) {
    if (!handle) return E_POINTER;
    if (!Fits32(size)) return E_FAIL;
    return Result(Writer(handle)->WriteAudio(time, data, static_cast<uint32_t>(size), timeShift));
}

long TsDestroy(void* handle) {
    if (!handle) return E_POINTER;
    TsWriter* writer = Writer(handle);
    if (writer->InsideOwnCallback()) return E_FAIL;  // nothing destroyed
    const bool ok = writer->Finish();
    delete writer;
    return Result(ok);
}

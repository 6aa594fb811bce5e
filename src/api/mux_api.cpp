// Exported frames of the muxing family.
#include <cstdint>

#include "api/guarded_call.h"
#include "base/result_codes.h"
#include "mux/ts_writer.h"

using ts188::Fits32;
using ts188::GuardedCreate;
using ts188::GuardedDestroy;
using ts188::GuardedUse;
using ts188::kOk;
using ts188::Result;
using ts188::TsWriter;

namespace ts188 {
// Must stay different from the TsReader tag, so that the two kinds of handle don't share a value.
template <>
struct HandleTag<TsWriter> {
    static constexpr uint64_t kValue = 0x7473313838574D58ull;  // "ts188WMX"
};
}  // namespace ts188

long TsCreate(const char* recordPath, const char* segmentTemplate, const char* playlistPath,
              const char* segmentUrl, const char* host, void** handle,
              const char* fixedPlaylistPath, const char* fixedUrl, int resume) {
    // The writer is created with kOwnTimer; a host that wants media time asks for it afterwards
    // with TsSetClockSource.
    return GuardedCreate<TsWriter>(handle, [&](TsWriter& writer) {
        // Open's outcome shrinks to kOk or E_FAIL here, so the host learns that it failed but not
        // why.
        return Result(writer.Open(recordPath, segmentTemplate, playlistPath, segmentUrl, host,
                                  fixedPlaylistPath, fixedUrl, resume));
    }, TsWriter::ClockDrive::kOwnTimer);
}

// The enumerations are taken as plain numbers before anything else: a host may
// pass any value, and the setters refuse those outside the enumeration.
long TsSetType(void* handle, CODECTYPE type) {
    const int codec = static_cast<int>(type);
    return GuardedUse<TsWriter>(
        handle, [codec](TsWriter& writer) { return Result(writer.SetVideoCodec(codec)); });
}

long TsSetAudioType(void* handle, AUDIOCODECTYPE type) {
    const int codec = static_cast<int>(type);
    return GuardedUse<TsWriter>(
        handle, [codec](TsWriter& writer) { return Result(writer.SetAudioCodec(codec)); });
}

// Takes no value: the call just turns on the writer's summary, and no function of this family
// turns it off again.
long TsSetUserPrivate(void* handle) {
    return GuardedUse<TsWriter>(handle,
                                [](TsWriter& writer) { return Result(writer.EnableSummary()); });
}

long TsSetFileSegmentDuration(void* handle, unsigned long durationMs) {
    return GuardedUse<TsWriter>(handle, [&](TsWriter& writer) {
        // Tested before the cast, which keeps the low 32 bits only: where unsigned long has 64
        // bits, 4294967297 ms would otherwise become 1 ms.
        if (!Fits32(durationMs)) return E_FAIL;
        return Result(writer.SetSegmentDuration(static_cast<uint32_t>(durationMs)));
    });
}

long TsSetCallBack(void* handle, TsOutputCallback callback, void* user) {
    return GuardedUse<TsWriter>(
        handle, [&](TsWriter& writer) { return Result(writer.InstallCallback(callback, user)); });
}

long TsWriteVideo(void* handle, double time, unsigned char* data, unsigned long size, int key,
                  double timeShift) {
    return GuardedUse<TsWriter>(handle, [&](TsWriter& writer) {
        // Refuses the whole frame rather than cutting it: a size of 0x100000010 would otherwise go
        // on as 16 bytes.
        if (!Fits32(size)) return E_FAIL;
        return Result(writer.WriteVideo(time, data, static_cast<uint32_t>(size), key, timeShift));
    });
}

long TsWriteAudio(void* handle, double time, unsigned char* data, unsigned long size,
                  double timeShift) {
    return GuardedUse<TsWriter>(handle, [&](TsWriter& writer) {
        if (!Fits32(size)) return E_FAIL;
        return Result(writer.WriteAudio(time, data, static_cast<uint32_t>(size), timeShift));
    });
}

long TsDestroy(void* handle) {
    // From inside its own callback: refused, and nothing is destroyed.
    const long inside = GuardedUse<TsWriter>(
        handle, [](TsWriter& writer) { return writer.InsideOwnCallback() ? E_FAIL : kOk; });
    // Passes on every code but kOk, so a failure of the guarded call itself also ends here, before
    // the destroy step.
    if (inside != kOk) return inside;
    return GuardedDestroy<TsWriter>(handle,
                                    [](TsWriter& writer) { return Result(writer.Finish()); });
}

// ---- beyond the twenty ---------------------------------------------------

long TsSetSegmentCallBack(void* handle, TsSegmentCallback callback, void* user) {
    return GuardedUse<TsWriter>(handle, [&](TsWriter& writer) {
        return Result(writer.InstallSegmentCallback(callback, user));
    });
}

// The number goes on as it came; SetSegmentMode's answer alone decides between kOk and E_FAIL.
long TsSetSegmentMode(void* handle, int mode) {
    return GuardedUse<TsWriter>(
        handle, [mode](TsWriter& writer) { return Result(writer.SetSegmentMode(mode)); });
}

long TsSetClockSource(void* handle, int source) {
    return GuardedUse<TsWriter>(handle, [source](TsWriter& writer) {
        // The choice below only asks whether the source is media time, so without this test an
        // unknown number would select kOwnTimer instead of failing.
        if (source != TS188_CLOCK_OWN_TIMER && source != TS188_CLOCK_MEDIA_TIME) return E_FAIL;
        return Result(writer.SetClockDrive(source == TS188_CLOCK_MEDIA_TIME
                                               ? TsWriter::ClockDrive::kMediaTime
                                               : TsWriter::ClockDrive::kOwnTimer));
    });
}

// Exported frames of the reading family.
#include <cstdint>
#include <optional>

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
    // Must come before the cast: a 64-bit index of 0x100000002 would otherwise fetch sample 2 and
    // look like a success.
    if (!Fits32(index)) return E_FAIL;
    const uint32_t i = static_cast<uint32_t>(index);
    // The fetch answers into these locals, so size, time and key change only after both the result
    // and the length have passed.
    uint64_t length = 0;
    double t = 0.0;
    int32_t flag = 0;
    // A null size, time or key is passed on as null, which lets a caller ask for just the values
    // it wants.
    uint64_t* sized = size ? &length : nullptr;
    const long r = video ? reader.FetchVideoSample(i, buffer, sized, time ? &t : nullptr,
                                                   key ? &flag : nullptr)
                         : reader.FetchAudioSample(i, buffer, sized, time ? &t : nullptr);
    if (r < 0) return r;
    // Where unsigned long has 32 bits, the cast below would report a length of 0x100000005 as 5.
    if (length > UINT32_MAX) return E_FAIL;
    if (size) *size = static_cast<unsigned long>(length);
    if (time) *time = t;
    if (key) *key = flag;
    return kOk;
}

}  // namespace

long TsReadCreate(const char* path, void** handle) {
    // Open already gives a result code, so it goes back as it is, without Result.
    return GuardedCreate<TsReader>(handle, [&](TsReader& reader) { return reader.Open(path, 0); });
}

long TsReadGetProperty(void* handle, double* duration, unsigned long* videoSamples,
                       unsigned long* audioSamples) {
    return GuardedUse<TsReader>(handle, [&](TsReader& reader) {
        // GetProperty fills 32-bit counts by reference, and unsigned long may be wider, so locals
        // stand between.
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
        // Unlike TsDestroy, which reports a failed Finish, this step gives kOk whatever Close
        // does.
        reader.Close();
        return kOk;
    });
}

// ---- beyond the twenty ---------------------------------------------------

namespace {

// The listing as entries: one per stream of each map, one for a map without
// streams. Read only after the scan has ended.
template <typename Visit>
bool VisitStreamEntry(const ts188::ProgramListing& listing, uint64_t index, Visit&& visit) {
    // The number of the current map's first entry. With maps of 2, 0 and 3 streams the entries are
    // 0-1, 2 and 3-5; index 4 reaches the third map with `at` at 3 and picks its stream 1.
    uint64_t at = 0;
    for (const ts188::ProgramListing::Map& map : listing.Maps()) {
        const uint64_t entries = map.streams.empty() ? 1 : map.streams.size();
        // The earlier maps have been passed, so index is at least `at` here and the subtraction
        // below can't wrap.
        if (index < at + entries) {
            visit(map, map.streams.empty() ? nullptr : &map.streams[index - at]);
            return true;
        }
        at += entries;
    }
    // Past the last entry, or with no maps at all: visit was not called, so the caller's output is
    // untouched.
    return false;
}

// Must count as VisitStreamEntry does, one for an empty map included; otherwise an index below the
// count could find nothing, or a last entry could go unlisted.
uint64_t StreamEntryCount(const ts188::ProgramListing& listing) {
    uint64_t count = 0;
    for (const ts188::ProgramListing::Map& map : listing.Maps())
        count += map.streams.empty() ? 1 : map.streams.size();
    return count;
}

int IndexedValue(const ts188::ProgramListing::Stream* st) {
    using Indexed = ts188::ProgramListing::Indexed;
    // A null stream stands for a map without streams. Below, whatever is neither kNo nor kVideo
    // counts as audio, so a new Indexed value needs its own case.
    if (!st || st->indexed == Indexed::kNo) return TS188_INDEXED_NONE;
    return st->indexed == Indexed::kVideo ? TS188_INDEXED_VIDEO : TS188_INDEXED_AUDIO;
}

// Needs room for at least one byte, since the terminator is written in any case. Longer text is
// cut: with room 4, "abcde" becomes "abc".
void CopyText(char* out, size_t room, const char* text) {
    size_t n = 0;
    for (; text[n] && n + 1 < room; ++n) out[n] = text[n];
    out[n] = '\0';
}

}  // namespace

long TsReadGetStreamCount(void* handle, unsigned long* count) {
    return GuardedUse<TsReader>(handle, [&](TsReader& reader) {
        if (!count) return E_POINTER;
        // Blocks until the scan is over, so the count can't grow between this call and the
        // TsReadGetStream calls that use it. The null test comes first to spare a bad call the
        // wait.
        reader.WaitForScanEnd();
        *count = static_cast<unsigned long>(StreamEntryCount(reader.Listing()));
        return kOk;
    });
}

long TsReadGetStream(void* handle, unsigned long index, TsStreamInfo* info) {
    return GuardedUse<TsReader>(handle, [&](TsReader& reader) {
        if (!info) return E_POINTER;
        // The caller fills in size beforehand. A smaller struct is refused because the writes
        // below would run past its end; a larger one is accepted and its extra part left alone.
        if (info->size < sizeof(TsStreamInfo)) return E_FAIL;
        reader.WaitForScanEnd();
        using ts188::ProgramListing;
        // For a map without streams st is null: the program, PMT PID and version are still filled
        // in, the PID and type become 0 and both texts empty.
        const bool found = VisitStreamEntry(
            reader.Listing(), index,
            [&](const ProgramListing::Map& map, const ProgramListing::Stream* st) {
                info->program = map.program;
                info->pmtPid = map.pmtPid;
                info->mapVersion = map.version;
                info->pid = st ? st->pid : 0;
                info->streamType = st ? st->type : 0;
                CopyText(info->codec, sizeof info->codec,
                         st ? ProgramListing::CodecName(st->type, st->descriptorCodec) : "");
                CopyText(info->language, sizeof info->language, st ? st->language : "");
                info->indexed = IndexedValue(st);
            });
        return found ? kOk : E_FAIL;
    });
}

namespace {

// The index entry of a sample of the video or the audio stream, if there is one.
std::optional<ts188::TsIndexEntry> EntryOf(TsReader& reader, int stream, unsigned long index) {
    // An index too large, a stream number that is neither video nor audio and a sample that isn't
    // there all come back empty, so the callers answer each with E_FAIL.
    if (!Fits32(index)) return std::nullopt;
    const uint32_t i = static_cast<uint32_t>(index);
    if (stream == TS188_INDEXED_VIDEO) return reader.VideoEntry(i);
    if (stream == TS188_INDEXED_AUDIO) return reader.AudioEntry(i);
    return std::nullopt;
}

}  // namespace

long TsReadGetSampleOffset(void* handle, int stream, unsigned long index, long long* offset) {
    return GuardedUse<TsReader>(handle, [&](TsReader& reader) {
        if (!offset) return E_POINTER;
        const std::optional<ts188::TsIndexEntry> entry = EntryOf(reader, stream, index);
        if (!entry) return E_FAIL;
        *offset = entry->offset;
        return kOk;
    });
}

long TsReadGetSampleFlags(void* handle, int stream, unsigned long index, int* flags) {
    return GuardedUse<TsReader>(handle, [&](TsReader& reader) {
        if (!flags) return E_POINTER;
        // The two flags are independent: a key frame without a time gives both bits, an ordinary
        // timed frame gives 0.
        const std::optional<ts188::TsIndexEntry> entry = EntryOf(reader, stream, index);
        if (!entry) return E_FAIL;
        *flags = (entry->key ? TS188_SAMPLE_KEY : 0) | (entry->untimed ? TS188_SAMPLE_NO_PTS : 0);
        return kOk;
    });
}

#include "probe/interleave_probe.h"

#include <memory>
#include <new>

#include "base/result_codes.h"
#include "read/ts_reader.h"

namespace ts188 {

namespace {

// 0, 1 or E_FAIL; the reader is open.
long ComparePairs(TsReader& reader) {
    double duration = 0.0;
    uint32_t videoSamples = 0;
    uint32_t audioSamples = 0;
    reader.GetProperty(duration, videoSamples, audioSamples);
    if (videoSamples < kInterleaveEntries) return E_FAIL;
    // The summary's count may run ahead of the index: only real entries are
    // compared. Entries are only ever appended, so once the last of the
    // twenty is there, all of them are.
    if (!reader.WaitForVideoEntry(kInterleaveEntries - 1)) return E_FAIL;
    double pairFirst = 0.0;
    for (uint32_t i = 0; i < kInterleaveEntries; ++i) {
        double time = 0.0;
        if (reader.FetchVideoSample(i, nullptr, nullptr, &time, nullptr) < 0) return E_FAIL;
        if (i % 2 == 0) {
            pairFirst = time;
        } else if (time != pairFirst) {
            return 0;
        }
    }
    return 1;
}

}  // namespace

long ProbeInterleave(const char* path, int& answer) {
    std::unique_ptr<TsReader> reader(new (std::nothrow) TsReader);
    if (!reader) return E_FAIL;
    if (reader->Open(path, 0) < 0) return E_FAIL;
    const long outcome = ComparePairs(*reader);
    reader->Close();  // stops and joins a background scan first
    if (outcome < 0) return E_FAIL;
    answer = static_cast<int>(outcome);
    return kOk;
}

}  // namespace ts188

// libFuzzer target: arbitrary bytes opened as a stream file through the
// exported functions, every indexed sample fetched (sized, then read), and
// every listed stream read back.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input_file.h"
#include "ts188.h"

namespace {

const std::string& InputPath() {
    static const std::string path = ts188fuzz::TempPath("reader", ".ts");
    return path;
}

// Fetches samples from 0 until one fails; with a summary the background scan
// may still be filling the index, which is part of what is exercised.
void FetchAll(void* handle, bool video) {
    std::vector<unsigned char> buffer;
    for (unsigned long i = 0;; ++i) {
        unsigned long size = 0;
        double time = 0;
        int key = 0;
        const long sized = video ? TsReadGetVideoSample(handle, i, nullptr, &size, &time, &key)
                                 : TsReadGetAudioSample(handle, i, nullptr, &size, &time);
        if (sized != 0) return;
        buffer.resize(size + 1);
        unsigned long again = 0;
        const long r = video ? TsReadGetVideoSample(handle, i, buffer.data(), &again, &time, &key)
                             : TsReadGetAudioSample(handle, i, buffer.data(), &again, &time);
        if (r != 0 || again != size) __builtin_trap();  // a sized sample must read back the same
    }
}

// Every entry of the stream list: its texts end within their fields.
void ListAll(void* handle) {
    unsigned long count = 0;
    if (TsReadGetStreamCount(handle, &count) != 0) __builtin_trap();
    for (unsigned long i = 0; i < count; ++i) {
        TsStreamInfo info{};
        info.size = sizeof info;
        if (TsReadGetStream(handle, i, &info) != 0) __builtin_trap();
        if (info.codec[sizeof info.codec - 1] != 0 || info.language[sizeof info.language - 1] != 0)
            __builtin_trap();
    }
    TsStreamInfo past{};
    past.size = sizeof past;
    if (TsReadGetStream(handle, count, &past) != E_FAIL) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!ts188fuzz::WriteInput(InputPath(), data, size)) return 0;
    void* handle = nullptr;
    if (TsReadCreate(InputPath().c_str(), &handle) == 0) {
        double duration = 0;
        unsigned long video = 0, audio = 0;
        TsReadGetProperty(handle, &duration, &video, &audio);
        FetchAll(handle, true);
        FetchAll(handle, false);
        ListAll(handle);
        TsReadDestroy(handle);
    }
    return 0;
}

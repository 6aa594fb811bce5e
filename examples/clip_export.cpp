// A stretch of a recording into a file of its own, then a look at what the
// new file holds:
//
//   clip_export rec.ts clip.ts 1.5 3.0
//
// Times are on the recording's own scale (ts188's recordings start at 0.09 s).
#include <ts188.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: clip_export SOURCE.ts CLIP.ts FROM TO\n");
        return 2;
    }
    const double from = std::atof(argv[3]), to = std::atof(argv[4]);

    void* editor = nullptr;
    if (TsEditCreate(argv[1], argv[2], &editor) < 0) {
        std::fprintf(stderr, "clip_export: cannot read %s or create %s\n", argv[1], argv[2]);
        return 1;
    }
    // The clip starts at the tables before the key frame at or before `from`.
    const bool cut = TsEditSetInterval(editor, from, to, 0, 0) == 0 && TsEditTransform(editor) == 0;
    if (TsEditDestroy(editor) < 0 || !cut) {
        std::fprintf(stderr, "clip_export: the clip could not be written\n");
        return 1;
    }

    void* reader = nullptr;
    if (TsReadCreate(argv[2], &reader) < 0) return 1;
    double duration = 0;
    unsigned long video = 0, audio = 0;
    TsReadGetProperty(reader, &duration, &video, &audio);
    double first = 0;
    int key = 0;
    TsReadGetVideoSample(reader, 0, nullptr, nullptr, &first, &key);
    std::printf("clip_export: %lu video and %lu audio samples, %.2f s from %.2f s (%s)\n", video,
                audio, duration, first, key ? "key frame" : "no key frame");
    unsigned long streams = 0;
    TsReadGetStreamCount(reader, &streams);
    for (unsigned long i = 0; i < streams; ++i) {
        TsStreamInfo info = {};
        info.size = sizeof info;
        if (TsReadGetStream(reader, i, &info) != 0) break;
        std::printf("  program %lu pid 0x%04lX %s%s\n", info.program, info.pid, info.codec,
                    info.indexed ? " (indexed)" : "");
    }
    TsReadDestroy(reader);
    return video > 0 && key ? 0 : 1;
}

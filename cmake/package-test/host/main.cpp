// Writes a recording of one key frame through the installed library and
// reads it back: the header, the link and the loader all work.
#include <ts188.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    void* muxer = nullptr;
    if (TsCreate(argv[1], nullptr, nullptr, nullptr, nullptr, &muxer, nullptr, nullptr, 0) < 0)
        return 1;
    unsigned char idr[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x10};
    if (TsSetType(muxer, CODECTYPE_H264) < 0 ||
        TsWriteVideo(muxer, 0.0, idr, sizeof idr, 1, 0.0) < 0 || TsDestroy(muxer) < 0)
        return 1;
    void* reader = nullptr;
    double duration = 0;
    unsigned long video = 0, audio = 0;
    if (TsReadCreate(argv[1], &reader) < 0 ||
        TsReadGetProperty(reader, &duration, &video, &audio) < 0 || TsReadDestroy(reader) < 0)
        return 1;
    std::printf("host: %lu video sample(s)\n", video);
    return video == 1 ? 0 : 1;
}

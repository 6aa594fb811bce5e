// Writes the reader fuzzer's seed corpus: small files of our own muxer, each
// codec pair with and without the summary packet.
#include <cstdio>
#include <string>
#include <vector>

#include "ts188.h"

namespace {

std::vector<unsigned char> VideoFrame(bool h264, bool key, int n) {
    std::vector<unsigned char> f;
    if (h264) {
        f = {0, 0, 0, 1, 0x09, static_cast<unsigned char>(key ? 0x10 : 0x30)};
        if (key) f.insert(f.end(), {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x0D, 0, 0, 0, 1, 0x68, 0xCB});
        f.insert(f.end(), {0, 0, 1, static_cast<unsigned char>(key ? 0x65 : 0x41), 0x88});
    } else {
        if (key) f = {0, 0, 1, 0xB3, 0x14, 0x00, 0xF0, 0x23, 0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x40};
        f.insert(f.end(),
                 {0, 0, 1, 0x00, 0x00, static_cast<unsigned char>(key ? 0x0F : 0x50), 0xFF});
    }
    for (int i = 0; i < 150 + 70 * n; ++i)
        f.push_back(static_cast<unsigned char>(0x20 + (i * 7 + n) % 0xC0));
    return f;
}

std::vector<unsigned char> AudioFrame(bool aac, int n) {
    const size_t length = 120 + 9 * n;
    std::vector<unsigned char> f;
    if (aac) {
        f = {0xFF,
             0xF1,
             0x4C,
             static_cast<unsigned char>(0x80 | ((length >> 11) & 3)),
             static_cast<unsigned char>(length >> 3),
             static_cast<unsigned char>(((length & 7) << 5) | 0x1F),
             0xFC};
    } else {
        f = {0xFF, 0xFD, 0x80, 0x04};
    }
    while (f.size() < length) f.push_back(static_cast<unsigned char>(0x30 + f.size() % 0xA0));
    return f;
}

bool Write(const std::string& path, CODECTYPE video, AUDIOCODECTYPE audio, bool summary) {
    void* h = nullptr;
    if (TsCreate(path.c_str(), nullptr, nullptr, nullptr, nullptr, &h, nullptr, nullptr, 0) != 0)
        return false;
    TsSetType(h, video);
    TsSetAudioType(h, audio);
    if (summary) TsSetUserPrivate(h);
    for (int i = 0; i < 6; ++i) {
        auto v = VideoFrame(video == CODECTYPE_H264, i % 3 == 0, i);
        TsWriteVideo(h, i * 0.04, v.data(), v.size(), i % 3 == 0, 0.0);
        for (int k = 0; k < 2; ++k) {
            auto a = AudioFrame(audio == AUDIOCODECTYPE_AAC, 2 * i + k);
            TsWriteAudio(h, i * 0.04 + k * 0.021, a.data(), a.size(), 0.0);
        }
    }
    return TsDestroy(h) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_reader_seeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = true;
    for (bool summary : {false, true}) {
        const std::string tag = summary ? "_summary" : "";
        ok &= Write(dir + "/h264_aac" + tag + ".ts", CODECTYPE_H264, AUDIOCODECTYPE_AAC, summary);
        ok &=
            Write(dir + "/mpeg2_mp2" + tag + ".ts", CODECTYPE_MPEG2, AUDIOCODECTYPE_MPEG, summary);
    }
    return ok ? 0 : 1;
}

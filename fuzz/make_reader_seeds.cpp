// Writes the reader fuzzer's seed corpus: small files of our own muxer, each
// codec pair with and without the summary packet; one longer than the
// reader's first scan block and the stereoscopic probe's first read; and
// copies of them as other writers and damage leave them: 192-byte packets,
// a last packet cut short, garbage in front, a bad sync byte, a packet lost.
#include <cstdio>
#include <fstream>
#include <iterator>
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

bool Write(const std::string& path, CODECTYPE video, AUDIOCODECTYPE audio, bool summary,
           int frames = 6) {
    void* h = nullptr;
    if (TsCreate(path.c_str(), nullptr, nullptr, nullptr, nullptr, &h, nullptr, nullptr, 0) != 0)
        return false;
    TsSetType(h, video);
    TsSetAudioType(h, audio);
    if (summary) TsSetUserPrivate(h);
    for (int i = 0; i < frames; ++i) {
        auto v = VideoFrame(video != CODECTYPE_MPEG2, i % 3 == 0, i % 12);
        if (video == CODECTYPE_HEVC)  // NAL headers of two bytes: IDR_W_RADL 19, TRAIL_R 1
            for (size_t k = 0; k + 3 < v.size(); ++k)
                if (v[k] == 0 && v[k + 1] == 0 && v[k + 2] == 1 &&
                    (v[k + 3] == 0x65 || v[k + 3] == 0x41)) {
                    v[k + 3] = v[k + 3] == 0x65 ? 0x26 : 0x02;
                    v.insert(v.begin() + static_cast<long>(k) + 4, 0x01);
                }
        TsWriteVideo(h, i * 0.04, v.data(), v.size(), i % 3 == 0, 0.0);
        for (int k = 0; k < 2; ++k) {
            auto a = AudioFrame(audio == AUDIOCODECTYPE_AAC, (2 * i + k) % 12);
            TsWriteAudio(h, i * 0.04 + k * 0.021, a.data(), a.size(), 0.0);
        }
    }
    return TsDestroy(h) == 0;
}

using Bytes = std::vector<unsigned char>;

Bytes Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool Save(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// The copies of `path` (name.ts) that other writers and damage make.
bool Variants(const std::string& dir, const std::string& name) {
    const Bytes file = Load(dir + "/" + name + ".ts");
    if (file.size() < 4 * 188) return false;
    bool ok = true;
    Bytes m2ts;  // a 4-byte arrival time in front of every packet
    for (size_t at = 0; at + 188 <= file.size(); at += 188) {
        const unsigned t = static_cast<unsigned>(at / 188 * 1000);
        m2ts.insert(
            m2ts.end(),
            {static_cast<unsigned char>(t >> 24 & 0x3F), static_cast<unsigned char>(t >> 16),
             static_cast<unsigned char>(t >> 8), static_cast<unsigned char>(t)});
        m2ts.insert(m2ts.end(), file.begin() + static_cast<long>(at),
                    file.begin() + static_cast<long>(at + 188));
    }
    ok &= Save(dir + "/" + name + ".m2ts", m2ts);
    ok &= Save(dir + "/" + name + "_truncated.ts", Bytes(file.begin(), file.end() - 100));
    Bytes garbage(50, 0x5A);
    garbage[10] = 0x47;  // a sync byte that the packets after it don't confirm
    garbage.insert(garbage.end(), file.begin(), file.end());
    ok &= Save(dir + "/" + name + "_garbage.ts", garbage);
    const size_t middle = file.size() / 188 / 2 * 188;
    Bytes flipped = file;
    flipped[middle] = 0x46;
    ok &= Save(dir + "/" + name + "_badsync.ts", flipped);
    Bytes dropped = file;
    dropped.erase(dropped.begin() + static_cast<long>(middle),
                  dropped.begin() + static_cast<long>(middle + 188));
    ok &= Save(dir + "/" + name + "_dropped.ts", dropped);
    // Seven bytes between two packets inside the stretch a cut copies.
    Bytes inner = file;
    const Bytes seven = {0x00, 0x47, 0x13, 0x47, 0x99, 0x47, 0x01};
    inner.insert(inner.begin() + static_cast<long>(middle), seven.begin(), seven.end());
    ok &= Save(dir + "/" + name + "_inner_garbage.ts", inner);
    // The clock packets (adaptation field only, PCR_flag set) taken out: a
    // PCR PID that carries none.
    Bytes clockless;
    for (size_t at = 0; at + 188 <= file.size(); at += 188) {
        const unsigned char* p = file.data() + at;
        const bool clock = (p[3] & 0x30) == 0x20 && p[4] > 0 && (p[5] & 0x10) != 0;
        if (!clock) clockless.insert(clockless.end(), p, p + 188);
    }
    ok &= Save(dir + "/" + name + "_noclock.ts", clockless);
    return ok;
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
        ok &= Write(dir + "/hevc_aac" + tag + ".ts", CODECTYPE_HEVC, AUDIOCODECTYPE_AAC, summary);
    }
    // Past the reader's first scan block (512 packets, 96256 bytes) and the
    // stereoscopic probe's first read (348 packets), under the fuzzers'
    // -max_len of 128 KiB.
    ok &= Write(dir + "/h264_aac_long.ts", CODECTYPE_H264, AUDIOCODECTYPE_AAC, false, 100);
    for (const char* name : {"h264_aac", "hevc_aac", "h264_aac_long"}) ok &= Variants(dir, name);
    return ok ? 0 : 1;
}

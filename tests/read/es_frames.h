// Splits the bundled elementary-stream clips into the frames a host would
// hand the muxer. Header-only, like the other helpers of this folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace readtest {

struct EsFrame {
    std::vector<uint8_t> bytes;
    bool key = false;
};

namespace detail {

// Start positions of Annex B units (at the first zero of 00 00 01 or 00 00 00 01).
inline std::vector<size_t> StartCodes(const std::vector<uint8_t>& d) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= d.size(); ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            starts.push_back(i > 0 && d[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    return starts;
}

inline size_t HeaderByte(const std::vector<uint8_t>& d, size_t start) {
    return d[start + 2] == 1 ? start + 3 : start + 4;
}

}  // namespace detail

// H.264 access units, each rebuilt as a muxer hands it on unchanged: an
// access unit delimiter first, no SEI, and no picture parameter set in a
// non-key picture. One slice per picture is assumed, as in the clip.
inline std::vector<EsFrame> H264AccessUnits(const std::vector<uint8_t>& d) {
    const std::vector<size_t> starts = detail::StartCodes(d);
    std::vector<EsFrame> frames;
    std::vector<std::pair<size_t, size_t>> units;  // [begin, end) of the current picture
    bool key = false;
    auto flush = [&] {
        EsFrame f;
        f.key = key;
        f.bytes = {0x00, 0x00, 0x00, 0x01, 0x09, static_cast<uint8_t>(key ? 0x10 : 0x30)};
        for (auto [b, e] : units) {
            const uint8_t type = d[detail::HeaderByte(d, b)] & 0x1F;
            if (type == 9 || type == 6 || (type == 8 && !key)) continue;
            f.bytes.insert(f.bytes.end(), d.begin() + static_cast<long>(b),
                           d.begin() + static_cast<long>(e));
        }
        frames.push_back(std::move(f));
        units.clear();
        key = false;
    };
    for (size_t i = 0; i < starts.size(); ++i) {
        const size_t end = i + 1 < starts.size() ? starts[i + 1] : d.size();
        const uint8_t type = d[detail::HeaderByte(d, starts[i])] & 0x1F;
        units.emplace_back(starts[i], end);
        if (type == 5) key = true;
        if (type == 1 || type == 5) flush();
    }
    return frames;
}

// ADTS frames by their frame_length.
inline std::vector<EsFrame> AdtsFrames(const std::vector<uint8_t>& d) {
    std::vector<EsFrame> frames;
    for (size_t pos = 0; pos + 7 <= d.size();) {
        const size_t length = (static_cast<size_t>(d[pos + 3] & 0x03) << 11) |
                              (static_cast<size_t>(d[pos + 4]) << 3) | (d[pos + 5] >> 5);
        if (length < 7 || pos + length > d.size()) break;
        frames.push_back(EsFrame{
            {d.begin() + static_cast<long>(pos), d.begin() + static_cast<long>(pos + length)},
            false});
        pos += length;
    }
    return frames;
}

// MPEG-1 layer II frames (the clip's kind).
inline std::vector<EsFrame> MpegAudioFrames(const std::vector<uint8_t>& d) {
    static const unsigned kBitrate[] = {0,   32,  48,  56,  64,  80,  96, 112,
                                        128, 160, 192, 224, 256, 320, 384};
    static const unsigned kRate[] = {44100, 48000, 32000};
    std::vector<EsFrame> frames;
    for (size_t pos = 0; pos + 4 <= d.size();) {
        if (d[pos] != 0xFF || (d[pos + 1] & 0xFE) != 0xFC) break;  // MPEG-1 layer II
        const unsigned bitrate = d[pos + 2] >> 4, rate = (d[pos + 2] >> 2) & 3;
        if (bitrate == 0 || bitrate == 15 || rate == 3) break;
        const size_t length = 144000 * kBitrate[bitrate] / kRate[rate] + ((d[pos + 2] >> 1) & 1);
        if (pos + length > d.size()) break;
        frames.push_back(EsFrame{
            {d.begin() + static_cast<long>(pos), d.begin() + static_cast<long>(pos + length)},
            false});
        pos += length;
    }
    return frames;
}

// MPEG-2 pictures, each with the sequence and GOP headers before it; the
// sequence end code stays with the last picture.
inline std::vector<EsFrame> Mpeg2Pictures(const std::vector<uint8_t>& d) {
    std::vector<EsFrame> frames;
    size_t frameStart = 0;
    bool havePicture = false;
    bool key = false;
    for (size_t i = 0; i + 4 <= d.size(); ++i) {
        if (!(d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1)) continue;
        const uint8_t code = d[i + 3];
        const bool opens = code == 0xB3 || code == 0xB8 || code == 0x00;
        if (opens && havePicture) {
            frames.push_back(EsFrame{
                {d.begin() + static_cast<long>(frameStart), d.begin() + static_cast<long>(i)},
                key});
            frameStart = i;
            havePicture = false;
        }
        if (code == 0x00 && i + 5 < d.size()) {
            havePicture = true;
            key = ((d[i + 5] >> 3) & 0x07) == 1;
        }
        i += 3;
    }
    if (havePicture)
        frames.push_back(EsFrame{{d.begin() + static_cast<long>(frameStart), d.end()}, key});
    return frames;
}

}  // namespace readtest

// Files of video PES packets with chosen PTS values, for the interleave probe.
#pragma once

#include <cstdint>
#include <vector>

#include "support/ts_builder.h"

namespace interleavetest {

// Tables, then one small H.264 PES packet per PTS value.
inline tsbuild::TsBuilder VideoWithTimes(const std::vector<uint64_t>& pts,
                                         uint8_t videoType = 0x1B) {
    tsbuild::TsBuilder b;
    b.Group({{videoType, tsbuild::kVideoPid}, {0x0F, tsbuild::kAudioPid}});
    for (size_t i = 0; i < pts.size(); ++i) b.Video(pts[i], tsbuild::AccessUnit(i == 0, 60));
    return b;
}

// PTS values 90000, 90000, 93600, 93600, ...
inline std::vector<uint64_t> Paired(size_t count) {
    std::vector<uint64_t> pts;
    for (size_t i = 0; i < count; ++i) pts.push_back(90000 + 3600 * (i / 2));
    return pts;
}

inline std::vector<uint64_t> Distinct(size_t count) {
    std::vector<uint64_t> pts;
    for (size_t i = 0; i < count; ++i) pts.push_back(90000 + 3600 * i);
    return pts;
}

}  // namespace interleavetest

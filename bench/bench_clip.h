// An elementary stream clip split into frames and held in memory, so that a
// benchmark times the muxer and not the input.
#pragma once

#include <cstdio>
#include <vector>

#include "tools/input/elementary_source.h"

namespace ts188bench {

struct Clip {
    std::vector<std::vector<unsigned char>> frames;
    std::vector<double> times;
    std::vector<bool> keys;
    double duration = 0.0;  // of one pass, to loop the clip by
    unsigned long long bytes = 0;
};

// False, with the reason on standard error, when the file can't be split.
inline bool Load(const char* path, ts188cli::StreamFormat format, Clip& clip) {
    ts188cli::ElementaryStreamSource source;
    if (!source.Open(path, format, 25.0)) {
        std::fprintf(stderr, "%s\n", source.error().c_str());
        return false;
    }
    ts188cli::Frame f;
    while (source.Next(f)) {
        clip.frames.emplace_back(f.data, f.data + f.size);
        clip.times.push_back(f.time);
        clip.keys.push_back(f.key);
        clip.duration = f.time + f.duration;
        clip.bytes += f.size;
    }
    if (!source.error().empty()) std::fprintf(stderr, "%s\n", source.error().c_str());
    return source.error().empty() && !clip.frames.empty();
}

}  // namespace ts188bench

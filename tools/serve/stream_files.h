// Which names of the HLS folder belong to the stream that `ts188 mux`
// writes there, and so may be served: nothing else in the folder is.
#pragma once

#include <cstdint>
#include <string>

namespace ts188cli {

struct StreamFiles {
    std::string playlist;       // the rolling playlist: live.m3u8
    std::string fixedPlaylist;  // the one-entry playlist when it lies in the folder, else ""
    std::string stem;           // segments <stem>N.ts, the single file <stem>.ts
    bool singleFile = false;
};

enum class StreamFile { kNone, kPlaylist, kFixedPlaylist, kSegment, kSingleFile };

// What `name` (one path component, already decoded) is; for a segment its
// number in `number`.
StreamFile ClassifyStreamFile(const StreamFiles& files, const std::string& name, uint64_t& number);

// The highest segment number that a playlist's text lists (its URIs end in
// <stem>N.ts), or -1 when it lists none.
int64_t NewestListedSegment(const std::string& playlistText, const std::string& stem);

}  // namespace ts188cli

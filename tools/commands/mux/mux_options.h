// The options of `ts188 mux`, their checks, and the output paths they give.
#pragma once

#include <string>
#include <vector>

#include "tools/commands/arg_parser.h"

namespace ts188cli {

// The rolling playlist's name inside the HLS folder.
constexpr const char* kPlaylistName = "live.m3u8";
constexpr double kDefaultSegmentMs = 3000;

struct MuxOptions {
    std::string video, audio, record, codec, audioCodec;
    bool summary = false, fast = false, callback = false, loop = false;
    double fps = 25.0;
    double duration = 0.0;  // 0: the whole input
    // Live HLS output; empty hls: none. Empty host: the library puts the
    // machine's own address into the URLs.
    std::string hls, host, urlPath, fixedPlaylist, fixedUrl;
    double segmentMs = kDefaultSegmentMs;
    bool singleFile = false, resume = false;
    std::string serve;  // [HOST:]PORT of the HTTP server; empty: none
    double linger = -1;  // seconds of serving after the end; < 0: 3 target durations
    std::vector<std::string> publish;  // origin URLs
};

// The TsCreate arguments of the HLS output, from the options.
struct HlsPaths {
    std::string segmentTemplate;  // DIR/<stem>.ts: segments DIR/<stem>N.ts, or the single file
    std::string playlist;         // DIR/live.m3u8
    std::string segmentUrl;       // URL path of the segments without number and ".ts"
    std::string fixedUrl;         // the one entry of --fixed-playlist
};

// Declares every option of the command on `args`, stored into `o`.
void DefineMuxOptions(ArgParser& args, MuxOptions& o);

// Without --codec / --audio-codec the file name decides, defaulting to H.264
// and AAC.
std::string GuessVideoCodec(const std::string& path);
std::string GuessAudioCodec(const std::string& path);

// Segments are named after the recording (cam.ts gives cam1.ts, cam2.ts, ...)
// so that a folder shared by several recordings stays readable.
std::string SegmentStem(const std::string& record);
std::string UrlEscaped(const std::string& text);
HlsPaths MakeHlsPaths(const MuxOptions& o);

// An option that only means something together with another one, or a
// value the playlists can't carry: the complaint, or "" when all is well.
std::string CheckOptionPairs(const MuxOptions& o, const ArgParser& args);

}  // namespace ts188cli

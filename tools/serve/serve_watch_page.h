// The page that `ts188 mux --serve` answers at "/": a video element that
// plays the live playlist with hls.js, served by the same server, or
// natively where the browser plays HLS itself.
#pragma once

#include <string>

namespace ts188cli {

// The URL path at which the server offers hls.js.
constexpr const char* kHlsJsPath = "/hls.min.js";

// The page for `playlistUrl` (a path on the same server). Without hls.js
// (`withHlsJs` false) it says how to get it, and still plays where the
// browser needs none.
std::string WatchPage(const std::string& playlistUrl, bool withHlsJs);

// The copy of hls.min.js that the build put next to the command (or an
// install in ../share/ts188/), or empty when there is none.
std::string FindHlsJs();

}  // namespace ts188cli

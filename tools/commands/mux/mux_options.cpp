/*
 * Turns the mux command line into settings. DefineMuxOptions ties each option to a field of
 * MuxOptions, CheckOptionPairs rejects combinations and values that can't work, and MakeHlsPaths
 * derives the file paths and URLs of the HLS output. The check needs an ArgParser that has already
 * parsed, since it asks which options were given. MakeHlsPaths reports no errors and relies on URL
 * paths that start with a slash, which the check enforces.
 */
#include "tools/commands/mux/mux_options.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

namespace ts188cli {
namespace {

bool EndsWith(const std::string& s, const char* suffix) {
    const std::string x(suffix);
    // The length test comes first because the subtraction is unsigned and would wrap for a text
    // shorter than the suffix. Case counts: "A.HEVC" doesn't end with ".hevc".
    return s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0;
}

// A playlist line break or a space inside a URL would make a line that no
// player reads as the URL that was meant.
bool UrlSafe(const std::string& text) {
    // The bytes are taken as unsigned: as signed chars, those of UTF-8 letters would be negative
    // and count as control characters. An empty text passes.
    return std::none_of(text.begin(), text.end(),
                        [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
}

}  // namespace

// Goes by the name alone and opens nothing, so "-" for standard input gives h264. The results are
// among the choices of --codec.
std::string GuessVideoCodec(const std::string& path) {
    for (const char* e : {".h265", ".hevc", ".265"})
        if (EndsWith(path, e)) return "hevc";
    for (const char* e : {".m2v", ".mpv", ".m1v"})
        if (EndsWith(path, e)) return "mpeg2";
    return "h264";
}

std::string GuessAudioCodec(const std::string& path) {
    for (const char* e : {".mp2", ".mp3", ".mpa", ".mp1"})
        if (EndsWith(path, e)) return "mpeg";
    // Any other name, "-" included, counts as AAC.
    return "aac";
}

std::string SegmentStem(const std::string& record) {
    // Drops the folder and the last extension only: "out/show.v2.ts" gives "show.v2".
    const std::string stem = std::filesystem::path(record).stem().string();
    return stem.empty() ? "live" : stem;
}

std::string UrlEscaped(const std::string& text) {
    std::string out;
    // Unsigned again, for the %02X below: a negative char would be widened to eight digits and not
    // fit in hex. The two UTF-8 bytes of "é" become %C3%A9.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

HlsPaths MakeHlsPaths(const MuxOptions& o) {
    HlsPaths p;
    if (!o.hls.empty()) {
        const std::filesystem::path dir(o.hls);
        const std::string stem = SegmentStem(o.record);
        // With --hls out and --record show.ts this is out/show.ts; the segment number is not part
        // of it.
        p.segmentTemplate = (dir / (stem + ".ts")).string();
        p.playlist = (dir / kPlaylistName).string();
        // The stem is escaped because it comes from a file name, while a given --url-path is used
        // as typed. With "/tv/show" the cut at the last slash below leaves "/tv" as the playlist's
        // folder; with "/show" it leaves nothing, and the playlist sits at the root.
        p.segmentUrl = o.urlPath.empty() ? "/" + UrlEscaped(stem) : o.urlPath;
        // By default the one-entry playlist names the rolling playlist, which
        // is served from the segments' URL folder.
        p.fixedUrl = p.segmentUrl.substr(0, p.segmentUrl.rfind('/')) + "/" + kPlaylistName;
    }
    // An explicit --fixed-url replaces the derived one, and also works without --hls. The next
    // line then clears either when no fixed playlist is written, so a non-empty fixedUrl implies
    // that there is one.
    if (!o.fixedUrl.empty()) p.fixedUrl = o.fixedUrl;
    if (o.fixedPlaylist.empty()) p.fixedUrl.clear();
    return p;
}

// Returns the message for the first problem found, or "" when there is none. Given is used where a
// field may hold a default, which its value can't tell from a typed option.
std::string CheckOptionPairs(const MuxOptions& o, const ArgParser& args) {
    const bool hls = !o.hls.empty();
    for (const char* name : {"url-path", "segment-ms", "single-file", "resume"}) {
        if (args.Given(name) && !hls) return std::string("--") + name + " needs --hls";
    }
    if (args.Given("host") && !hls && o.fixedPlaylist.empty()) {
        return "--host needs --hls or --fixed-playlist";
    }
    if (args.Given("fixed-url") && o.fixedPlaylist.empty()) {
        return "--fixed-url needs --fixed-playlist";
    }
    // Without --hls, MakeHlsPaths has no rolling playlist to derive the URL from, and the entry
    // would be empty.
    if (!o.fixedPlaylist.empty() && !hls && o.fixedUrl.empty()) {
        return "--fixed-playlist needs --fixed-url when there is no --hls";
    }
    if (o.singleFile && args.Given("segment-ms")) return "--single-file takes no --segment-ms";
    // Number yields a double, so 2500.5 passes its range test and is caught here.
    if (o.segmentMs != std::floor(o.segmentMs)) {
        return "--segment-ms needs a whole number of milliseconds";
    }
    if (!UrlSafe(o.host) || o.host.find('/') != std::string::npos) {
        return "--host must be a host name or address with an optional :PORT";
    }
    if (!o.urlPath.empty() && (o.urlPath[0] != '/' || !UrlSafe(o.urlPath))) {
        return "--url-path must start with '/' and hold no spaces";
    }
    if (!o.fixedUrl.empty() && (o.fixedUrl[0] != '/' || !UrlSafe(o.fixedUrl))) {
        return "--fixed-url must start with '/' and hold no spaces";
    }
    if (args.Given("linger") && o.serve.empty()) return "--linger needs --serve";
    if (!o.publish.empty() && (!hls || o.singleFile)) {
        return "--publish needs --hls with rolling segments (no --single-file)";
    }
    // Nothing paces or ends such a run: the inputs repeat and no clock slows them. In real time,
    // --loop alone is allowed and goes on until Ctrl-C.
    if (o.loop && o.fast && o.duration <= 0.0) return "--loop with --fast needs --duration";
    if (o.video == "-" && o.audio == "-") return "only one of --video and --audio can be -";
    if (o.loop && (o.video == "-" || o.audio == "-")) {
        return "--loop reads its inputs again, which standard input (-) can't be";
    }
    return "";
}

// The parser is handed the addresses of the fields, so o has to stay in place until parsing is
// done.
void DefineMuxOptions(ArgParser& args, MuxOptions& o) {
    args.Text("video", "FILE", &o.video, "video elementary stream (Annex-B H.264/H.265, MPEG-2); - for standard input");
    args.Text("audio", "FILE", &o.audio, "audio elementary stream (ADTS AAC, MPEG audio); - for standard input");
    args.Text("record", "OUT.ts", &o.record, "the transport stream recording to write");
    args.Choice("codec", {"h264", "hevc", "mpeg2"}, &o.codec,
                "video codec (default: from the file name, else h264)");
    args.Choice("audio-codec", {"aac", "mpeg"}, &o.audioCodec,
                "audio codec (default: from the file name, else aac)");
    args.Flag("summary", &o.summary, "end the recording with a summary packet");
    args.Flag("fast", &o.fast, "feed as fast as possible instead of in real time, the clock on the media time");
    // The defaults in these help texts are only words; the values used are those that the fields
    // hold before parsing, so the two must be changed together.
    args.Number("fps", "N", &o.fps, 0.001, 1000.0, "video frame rate (default 25)");
    args.Number("duration", "SECONDS", &o.duration, 0.0, 1e9,
                "stop before the first frame at or after this time");
    args.Flag("loop", &o.loop, "repeat the inputs until --duration or Ctrl-C");
    args.Text("hls", "DIR", &o.hls,
              "live HLS into DIR: segments <name>N.ts and the playlist live.m3u8 "
              "(<name>: the recording's, else live)");
    args.Text("host", "HOST[:PORT]", &o.host,
              "host of the playlists' URLs (default: this machine's address)");
    args.Text("url-path", "PATH", &o.urlPath,
              "URL path of the segments before the number (default: /<name>)");
    args.Number("segment-ms", "N", &o.segmentMs, 1000, 3600000,
                "segment duration in milliseconds (default 3000)");
    args.Flag("single-file", &o.singleFile,
              "one continuous file DIR/<name>.ts with a one-entry playlist instead");
    args.Flag("resume", &o.resume, "continue the segment numbers of DIR/live.m3u8");
    args.Text("serve", "[HOST:]PORT", &o.serve,
              "serve DIR over HTTP meanwhile, a watch page at / (HOST: 127.0.0.1 unless given; "
              "PORT 0: any free one; --host then defaults to this server)");
    args.Number("linger", "SECONDS", &o.linger, 0, 3600,
                "with --serve: go on serving the final playlist and its segments this long "
                "after the end (default 3 target durations; 0: stop at once)");
    args.List("publish", "URL", &o.publish,
              "also upload the segments and playlists by HTTP PUT to this origin "
              "(http://HOST[:PORT]/PATH/; may be given more than once), deleting there what is "
              "deleted here");
    args.Text("fixed-playlist", "FILE", &o.fixedPlaylist,
              "also write a one-entry playlist naming --fixed-url");
    args.Text("fixed-url", "PATH", &o.fixedUrl,
              "URL path of its entry (default: the rolling playlist's, e.g. /live.m3u8)");
    args.Flag("callback", &o.callback, "also deliver to a callback that counts bytes", true);
}

}  // namespace ts188cli

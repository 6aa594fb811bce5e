// ts188 mux: elementary stream files in, a transport stream recording and a
// live HLS folder out, fed from a video thread and an audio thread as a live
// encoder would; with --fast, from one thread that takes both streams in
// media-time order, the muxer's clock on that time.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "command_registry.h"
#include "tools/commands/arg_parser.h"
#include "tools/commands/mux/mux_options.h"
#include "tools/commands/mux/mux_session.h"
#include "tools/serve/serve_http.h"
#include "tools/serve/serve_watch_page.h"

namespace ts188cli {
namespace {

constexpr const char* kUsage =
    "mux --video FILE --audio FILE --record OUT.ts [--codec h264|hevc|mpeg2] "
    "[--audio-codec aac|mpeg] [--summary] [--fast] [--fps N] [--duration SECONDS] [--loop] "
    "[--hls DIR [--host HOST[:PORT]] [--url-path PATH] [--segment-ms N | --single-file] "
    "[--resume] [--serve [HOST:]PORT]] [--fixed-playlist FILE [--fixed-url URL]]";

// --serve: the HLS folder over HTTP for as long as the command runs, at the
// URL folder of the segments, so that the playlist's entries resolve on it;
// they name this server unless --host names another. Empty to go on, else
// the exit status.
std::optional<int> StartServing(MuxOptions& o, const ArgParser& args,
                                std::unique_ptr<HlsHttpServer>& server) {
    if (o.hls.empty()) return args.UsageError("--serve needs --hls");
    ServeAddress address;
    std::string error;
    if (!ParseServeAddress(o.serve, address, error)) return args.UsageError("--serve " + error);
    const std::string segmentUrl = MakeHlsPaths(o).segmentUrl;
    const std::string folder = segmentUrl.substr(0, segmentUrl.rfind('/'));  // "" for the root
    // The server offers the files under their own names.
    const std::string stem = UrlEscaped(SegmentStem(o.record));
    if (segmentUrl.substr(folder.size() + 1) != stem) {
        return args.UsageError("--serve needs --url-path to end in /" + stem +
                               ", the segments' file name");
    }
    if (!HlsHttpServer::Available()) {
        return args.UsageError(
            "--serve: this ts188 was built without an HTTP server; install libcpp-httplib-dev "
            "and build again");
    }
    std::error_code ec;
    std::filesystem::create_directories(o.hls, ec);  // the server needs it before the muxer
    server = std::make_unique<HlsHttpServer>(ServeSetup{o.hls, folder, kPlaylistName, FindHlsJs()});
    if (!server->Start(address, error)) {
        std::fprintf(stderr, "ts188 mux: %s\n", error.c_str());
        return 1;
    }
    if (o.host.empty()) o.host = UrlHostFor(address.host, server->port());
    const std::string root = "http://" + UrlHostFor(address.host, server->port());
    std::fprintf(stderr, "ts188 mux: watch at %s/ (playlist %s%s/%s)\n", root.c_str(), root.c_str(),
                 folder.c_str(), kPlaylistName);
    return std::nullopt;
}

int RunMux(int argc, char** argv) {
    MuxOptions o;
    ArgParser args("mux");
    DefineMuxOptions(args, o);
    args.ExitStatus(130, "interrupted (Ctrl-C, SIGTERM); the outputs are finished");

    if (const auto status = args.ParseOrAnswer(argc, argv)) return *status;
    if (o.video.empty() && o.audio.empty()) return args.UsageError("give --video, --audio or both");
    if (o.record.empty() && o.hls.empty() && !o.callback) {
        return args.UsageError("--record is required unless --hls is given");
    }
    if (const std::string wrong = CheckOptionPairs(o, args); !wrong.empty()) {
        return args.UsageError(wrong);
    }
    if (o.codec.empty()) o.codec = GuessVideoCodec(o.video);
    if (o.audioCodec.empty()) o.audioCodec = GuessAudioCodec(o.audio);
    std::unique_ptr<HlsHttpServer> server;  // ends after the session
    if (!o.serve.empty()) {
        if (const auto status = StartServing(o, args, server)) return *status;
    }
    MuxSession session(o);
    return session.Run();
}

const RegisterCommand registered({"mux", kUsage, RunMux});

}  // namespace
}  // namespace ts188cli

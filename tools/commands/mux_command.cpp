// ts188 mux: elementary stream files in, a transport stream recording and a
// live HLS folder out, fed from a video thread and an audio thread as a live
// encoder would; with --fast, from one thread that takes both streams in
// media-time order, the muxer's clock on that time.
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "command_registry.h"
#include "tools/commands/arg_parser.h"
#include "tools/commands/mux/mux_options.h"
#include "tools/commands/mux/mux_session.h"
#include "tools/publish/http_origin.h"
#include "tools/publish/segment_publisher.h"
#include "tools/serve/serve_http.h"
#include "tools/serve/serve_watch_page.h"

namespace ts188cli {
namespace {

constexpr const char* kUsage =
    "mux --video FILE --audio FILE --record OUT.ts [--codec h264|hevc|mpeg2] "
    "[--audio-codec aac|mpeg] [--summary] [--fast] [--fps N] [--duration SECONDS] [--loop] "
    "[--hls DIR [--host HOST[:PORT]] [--url-path PATH] [--segment-ms N | --single-file] "
    "[--resume] [--serve [HOST:]PORT [--linger SECONDS]] [--publish URL ...]] "
    "[--fixed-playlist FILE [--fixed-url URL]]";

// What the server of --serve may hand out: the files this run writes into
// the HLS folder, under the names the playlists use.
ServeSetup MakeServeSetup(const MuxOptions& o, const std::string& urlFolder,
                          const std::string& urlStem) {
    namespace fs = std::filesystem;
    ServeSetup setup;
    setup.folder = o.hls;
    setup.urlFolder = urlFolder;
    setup.files.playlist = kPlaylistName;
    setup.files.stem = SegmentStem(o.record);
    setup.files.singleFile = o.singleFile;
    setup.urlStem = urlStem;
    setup.hlsJs = FindHlsJs();
    if (!o.fixedPlaylist.empty()) {
        // Served too when it is written into the folder itself.
        std::error_code ec;
        const fs::path fixed = fs::weakly_canonical(fs::absolute(o.fixedPlaylist), ec);
        if (!ec && fixed.parent_path() == fs::weakly_canonical(fs::absolute(o.hls), ec))
            setup.files.fixedPlaylist = fixed.filename().string();
    }
    return setup;
}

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
            "--serve: this ts188 was built without an HTTP server (it has none on this "
            "platform)");
    }
    std::error_code ec;
    std::filesystem::create_directories(o.hls, ec);  // the server needs it before the muxer
    server = std::make_unique<HlsHttpServer>(MakeServeSetup(o, folder, stem));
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

// --publish: a queue per origin URL. Empty to go on, else the exit status.
std::optional<int> StartPublishing(const MuxOptions& o, const ArgParser& args,
                                   std::unique_ptr<SegmentPublisher>& publisher) {
    if (!HttpOriginAvailable()) {
        return args.UsageError(
            "--publish: this ts188 was built without an HTTP client; install libcpp-httplib-dev "
            "and build again");
    }
    std::vector<SegmentPublisher::Origin> origins;
    for (const std::string& text : o.publish) {
        PublishUrl url;
        std::string error;
        if (!ParsePublishUrl(text, url, error)) return args.UsageError("--publish " + error);
        origins.push_back({text, std::make_unique<PublishQueue>(MakeHttpOrigin(url))});
    }
    publisher = std::make_unique<SegmentPublisher>(std::move(origins), o.fixedPlaylist);
    return std::nullopt;
}

// After the muxer's end: the last uploads, the final playlist among them,
// get a while to reach the origins. False when something never did.
bool FinishPublishing(SegmentPublisher& publisher) {
    constexpr double kSeconds = 15.0;
    std::vector<std::string> report;
    const bool complete = publisher.Finish(kSeconds, report);
    for (const std::string& line : report) std::fprintf(stderr, "ts188 mux: %s\n", line.c_str());
    return complete;
}

volatile std::sig_atomic_t lingerEnded = 0;
extern "C" void OnLingerInterrupt(int) { lingerEnded = 1; }

// After the run the server goes on answering for a while: players that
// fetched the last playlist but one still get its segments, and the final
// playlist, with its end tag, reaches those that poll for it. Ctrl-C (or
// SIGTERM) ends the wait at once.
void Linger(const MuxOptions& o) {
    const double targetSeconds =
        o.singleFile ? kDefaultSegmentMs / 1000.0 : std::ceil(o.segmentMs / 1000.0);
    const double seconds = o.linger >= 0 ? o.linger : 3 * targetSeconds;
    if (seconds <= 0) return;
    lingerEnded = 0;
    auto previous = std::signal(SIGINT, OnLingerInterrupt);
    auto previousTerm = std::signal(SIGTERM, OnLingerInterrupt);
    std::fprintf(stderr, "ts188 mux: serving the final playlist for %g s more (Ctrl-C ends now)\n",
                 seconds);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!lingerEnded && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::signal(SIGINT, previous);
    std::signal(SIGTERM, previousTerm);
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
    std::unique_ptr<SegmentPublisher> publisher;  // ends after the session
    if (!o.publish.empty()) {
        if (const auto status = StartPublishing(o, args, publisher)) return *status;
    }
    MuxSession session(o);
    session.SetPublisher(publisher.get());
    int status = session.Run();
    if (publisher && !FinishPublishing(*publisher) && status == 0) status = 1;
    if (server) Linger(o);
    return status;
}

const RegisterCommand registered({"mux", kUsage, RunMux});

}  // namespace
}  // namespace ts188cli

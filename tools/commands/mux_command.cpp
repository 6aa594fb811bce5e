// ts188 mux: elementary stream files in, a transport stream recording and a
// live HLS folder out, fed from a video thread and an audio thread as a live
// encoder would; with --fast, from one thread that takes both streams in
// media-time order and runs the muxer's clock on that time.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "arg_parser.h"
#include "command_registry.h"
#include "failure_tally.h"
#include "hls_failure.h"
#include "tools/input/elementary_source.h"
#include "tools/input/feed_pacer.h"
#include "mux/ts_writer.h"
#include "tools/publish/http_origin.h"
#include "tools/publish/segment_publisher.h"
#include "tools/serve/serve_http.h"
#include "tools/serve/serve_watch_page.h"
#include "ts188.h"

namespace ts188cli {
namespace {

constexpr const char* kUsage =
    "mux --video FILE --audio FILE --record OUT.ts [--codec h264|hevc|mpeg2] "
    "[--audio-codec aac|mpeg] [--summary] [--fast] [--fps N] [--duration SECONDS] [--loop] "
    "[--hls DIR [--host HOST[:PORT]] [--url-path PATH] [--segment-ms N | --single-file] "
    "[--resume] [--serve [HOST:]PORT [--linger SECONDS]] [--publish URL ...]] [--fixed-playlist FILE [--fixed-url URL]]";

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

bool EndsWith(const std::string& s, const char* suffix) {
    const std::string x(suffix);
    return s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0;
}

// Without --codec / --audio-codec the file name decides, defaulting to H.264
// and AAC.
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
    return "aac";
}

std::string ResultText(long result) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result) & 0xFFFFFFFFul);
    return text;
}

std::string Amount(uint64_t bytes) {
    char text[32];
    if (bytes < 1000000) {
        std::snprintf(text, sizeof text, "%.1f kB", bytes / 1e3);
    } else if (bytes < 1000000000) {
        std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.2f GB", bytes / 1e9);
    }
    return text;
}

uint64_t FileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Segments are named after the recording (cam.ts gives cam1.ts, cam2.ts, ...)
// so that a folder shared by several recordings stays readable.
std::string SegmentStem(const std::string& record) {
    const std::string stem = std::filesystem::path(record).stem().string();
    return stem.empty() ? "live" : stem;
}

std::string UrlEscaped(const std::string& text) {
    std::string out;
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

// A playlist line break or a space inside a URL would make a line that no
// player reads as the URL that was meant.
bool UrlSafe(const std::string& text) {
    return std::none_of(text.begin(), text.end(),
                        [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
}

HlsPaths MakeHlsPaths(const MuxOptions& o) {
    HlsPaths p;
    if (!o.hls.empty()) {
        const std::filesystem::path dir(o.hls);
        const std::string stem = SegmentStem(o.record);
        p.segmentTemplate = (dir / (stem + ".ts")).string();
        p.playlist = (dir / kPlaylistName).string();
        p.segmentUrl = o.urlPath.empty() ? "/" + UrlEscaped(stem) : o.urlPath;
        // By default the one-entry playlist names the rolling playlist, which
        // is served from the segments' URL folder.
        p.fixedUrl = p.segmentUrl.substr(0, p.segmentUrl.rfind('/')) + "/" + kPlaylistName;
    }
    if (!o.fixedUrl.empty()) p.fixedUrl = o.fixedUrl;
    if (o.fixedPlaylist.empty()) p.fixedUrl.clear();
    return p;
}

// An option that only means something together with another one.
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
    if (!o.fixedPlaylist.empty() && !hls && o.fixedUrl.empty()) {
        return "--fixed-playlist needs --fixed-url when there is no --hls";
    }
    if (o.singleFile && args.Given("segment-ms")) return "--single-file takes no --segment-ms";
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
    if (o.loop && o.fast && o.duration <= 0.0) return "--loop with --fast needs --duration";
    if (o.video == "-" && o.audio == "-") return "only one of --video and --audio can be -";
    if (o.loop && (o.video == "-" || o.audio == "-")) {
        return "--loop reads its inputs again, which standard input (-) can't be";
    }
    return "";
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
            "--serve: this ts188 was built without an HTTP server; install libcpp-httplib-dev "
            "and build again");
    }
    std::error_code ec;
    std::filesystem::create_directories(o.hls, ec);  // the server needs it before the muxer
    ServeSetup setup;
    setup.folder = o.hls;
    setup.urlFolder = folder;
    setup.files.playlist = kPlaylistName;
    setup.files.stem = SegmentStem(o.record);
    setup.files.singleFile = o.singleFile;
    setup.urlStem = stem;
    setup.hlsJs = FindHlsJs();
    if (!o.fixedPlaylist.empty()) {
        // Served too when it is written into the folder itself.
        namespace fs = std::filesystem;
        const fs::path fixed = fs::weakly_canonical(fs::absolute(o.fixedPlaylist), ec);
        if (!ec && fixed.parent_path() == fs::weakly_canonical(fs::absolute(o.hls), ec))
            setup.files.fixedPlaylist = fixed.filename().string();
    }
    server = std::make_unique<HlsHttpServer>(std::move(setup));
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

volatile std::sig_atomic_t interrupted = 0;
extern "C" void OnInterrupt(int) { interrupted = 1; }

// After the run the server goes on answering for a while: players that
// fetched the last playlist but one still get its segments, and the final
// playlist, with its end tag, reaches those that poll for it. Ctrl-C (or
// SIGTERM) ends the wait at once.
void Linger(const MuxOptions& o) {
    const double targetSeconds = o.singleFile ? kDefaultSegmentMs / 1000.0 : std::ceil(o.segmentMs / 1000.0);
    const double seconds = o.linger >= 0 ? o.linger : 3 * targetSeconds;
    if (seconds <= 0) return;
    interrupted = 0;
    auto previous = std::signal(SIGINT, OnInterrupt);
    auto previousTerm = std::signal(SIGTERM, OnInterrupt);
    std::fprintf(stderr, "ts188 mux: serving the final playlist for %g s more (Ctrl-C ends now)\n",
                 seconds);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!interrupted && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::signal(SIGINT, previous);
    std::signal(SIGTERM, previousTerm);
}

// The segment event, on the muxer's clock thread: hands the segment to the
// uploads of --publish.
int OnSegmentEvent(unsigned long, const char* segmentPath, double, int, int, const char* playlistPath,
                   void* user) {
    try {
        static_cast<SegmentPublisher*>(user)->OnSegment(segmentPath, playlistPath);
    } catch (...) {
        // Out of memory: this segment is not published; the next one may be.
    }
    return 0;
}

int SumBytes(unsigned char*, unsigned long size, void* user) {
    static_cast<std::atomic<uint64_t>*>(user)->fetch_add(size, std::memory_order_relaxed);
    return 0;
}

// What one feeding thread did, readable by the progress display meanwhile.
// One cache line each: the two feeding threads update theirs on every frame.
struct alignas(64) StreamCounts {
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<double> mediaEnd{0.0};  // end time of the last frame written
};

// The muxer behind the exported interface, ticked by its own 30 ms timer;
// or, in --fast, the library's writer itself with the clock in the caller's
// hands, so that the clock can follow the media time instead of the wall
// clock. Calls return the exported functions' result codes either way.
class Muxer {
  public:
    Muxer() = default;
    Muxer(const Muxer&) = delete;
    Muxer& operator=(const Muxer&) = delete;
    ~Muxer() { Destroy(); }

    long Create(bool callerClock, const char* record, const char* segmentTemplate,
                const char* playlist, const char* segmentUrl, const char* host,
                const char* fixedPlaylist, const char* fixedUrl, int resume) {
        if (!callerClock) {
            return TsCreate(record, segmentTemplate, playlist, segmentUrl, host, &handle_,
                            fixedPlaylist, fixedUrl, resume);
        }
        return Guarded([&] {
            auto writer = std::make_unique<ts188::TsWriter>(ts188::TsWriter::ClockDrive::kCaller);
            if (!writer->Open(record, segmentTemplate, playlist, segmentUrl, host, fixedPlaylist,
                              fixedUrl, resume))
                return false;
            writer_ = std::move(writer);
            return true;
        });
    }

    long SetType(CODECTYPE c) {
        return writer_ ? Ok(writer_->SetVideoCodec(c)) : TsSetType(handle_, c);
    }
    long SetAudioType(AUDIOCODECTYPE c) {
        return writer_ ? Ok(writer_->SetAudioCodec(c)) : TsSetAudioType(handle_, c);
    }
    long SetUserPrivate() {
        if (!writer_) return TsSetUserPrivate(handle_);
        writer_->EnableSummary();
        return 0;
    }
    long SetFileSegmentDuration(uint32_t ms) {
        return writer_ ? Ok(writer_->SetSegmentDuration(ms)) : TsSetFileSegmentDuration(handle_, ms);
    }
    long SetSegmentCallBack(TsSegmentCallback cb, void* user) {
        return writer_ ? Guarded([&] { return writer_->InstallSegmentCallback(cb, user); })
                       : TsSetSegmentCallBack(handle_, cb, user);
    }
    long SetCallBack(TsOutputCallback cb, void* user) {
        return writer_ ? Guarded([&] { return writer_->InstallCallback(cb, user); })
                       : TsSetCallBack(handle_, cb, user);
    }
    long WriteVideo(double time, uint8_t* data, uint32_t size, bool key) {
        if (!writer_) return TsWriteVideo(handle_, time, data, size, key ? 1 : 0, 0.0);
        return Guarded([&] { return writer_->WriteVideo(time, data, size, key ? 1 : 0, 0.0); });
    }
    long WriteAudio(double time, uint8_t* data, uint32_t size) {
        if (!writer_) return TsWriteAudio(handle_, time, data, size, 0.0);
        return Guarded([&] { return writer_->WriteAudio(time, data, size, 0.0); });
    }
    // One 30 ms period of the clock; only with the clock in the caller's hands.
    void Tick() { writer_->Tick(); }

    // Finishes the outputs; 0 also when there was nothing to finish.
    long Destroy() {
        long r = 0;
        if (handle_) r = TsDestroy(handle_);
        if (writer_) r = Guarded([&] { return writer_->Finish(); });
        handle_ = nullptr;
        writer_.reset();
        return r;
    }

  private:
    static long Ok(bool ok) { return ok ? 0 : E_FAIL; }
    // As the exported functions: no exception gets out, it is a failure.
    template <typename Body>
    static long Guarded(Body&& body) {
        try {
            return Ok(body());
        } catch (...) {
            return E_FAIL;
        }
    }

    void* handle_ = nullptr;
    std::unique_ptr<ts188::TsWriter> writer_;
};

// Where one stream's feed stands: which pass over a looped input, and
// whether the stream has ended.
struct FeedPosition {
    double passStart = 0.0;  // media time at which the current pass began
    double passEnd = 0.0;    // end of the pass's latest frame, from the pass's start
    bool ended = false;
};

class MuxSession {
  public:
    explicit MuxSession(const MuxOptions& o)
        : options_(o),
          hls_(MakeHlsPaths(o)),
          pacer_(o.fast ? FeedPacer::Mode::kFast : FeedPacer::Mode::kWallClock, 2, 1.0) {}

    // --publish: told of each finished segment; outlives the session.
    void SetPublisher(SegmentPublisher* publisher) { publisher_ = publisher; }

    int Run();

  private:
    enum Stream { kVideo = 0, kAudio = 1 };
    bool OpenInputs();
    bool OpenSource(Stream s, std::string& error);
    bool PrepareHlsFolder();
    bool CreateMuxer();
    bool NextFrame(Stream s, FeedPosition& at, Frame& f, double& time);
    bool WriteFrame(Stream s, const Frame& f, double time);
    void Feed(Stream s);
    void FeedInMediaTime();
    void RunFeeders();
    void Fail(const std::string& message);
    void ShowProgress(bool final);
    std::string Summary(uint64_t bytesOut, double wall) const;
    bool ReportHlsFailures() const;

    const MuxOptions& options_;
    const HlsPaths hls_;
    FeedPacer pacer_;
    // Built anew for each pass over a looped input.
    std::optional<ElementaryStreamSource> sources_[2];
    bool present_[2] = {false, false};
    StreamCounts counts_[2];
    Muxer muxer_;
    std::atomic<uint64_t> callbackBytes_{0};
    SegmentPublisher* publisher_ = nullptr;
    // HLS write failures: the run goes on, and ends with status 1.
    FailureTally hlsFailures_;
    std::mutex errorLock_;
    std::string error_;
    bool tty_ = false;
};

void MuxSession::Fail(const std::string& message) {
    {
        std::lock_guard<std::mutex> hold(errorLock_);
        if (error_.empty()) error_ = message;
    }
    pacer_.Stop();
}

bool MuxSession::OpenSource(Stream s, std::string& error) {
    ElementaryStreamSource& source = sources_[s].emplace();
    bool opened;
    if (s == kVideo) {
        const std::string& c = options_.codec;
        const StreamFormat f = c == "hevc"    ? StreamFormat::kHevc
                               : c == "mpeg2" ? StreamFormat::kMpeg2Video
                                              : StreamFormat::kH264;
        opened = source.Open(options_.video, f, options_.fps);
    } else {
        const StreamFormat f =
            options_.audioCodec == "mpeg" ? StreamFormat::kMpegAudio : StreamFormat::kAdts;
        opened = source.Open(options_.audio, f, options_.fps);
    }
    if (!opened) error = source.error();
    return opened;
}

bool MuxSession::OpenInputs() {
    present_[kVideo] = !options_.video.empty();
    present_[kAudio] = !options_.audio.empty();
    for (Stream s : {kVideo, kAudio}) {
        if (present_[s] && !OpenSource(s, error_)) return false;
    }
    return true;
}

// Creates the HLS folder and makes sure that no two outputs are one file: the
// single file would overwrite a recording kept in the folder, a one-entry
// playlist the rolling one.
bool MuxSession::PrepareHlsFolder() {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!options_.hls.empty()) {
        fs::create_directories(options_.hls, ec);
        if (ec || !fs::is_directory(options_.hls, ec)) {
            error_ = "cannot create the HLS folder '" + options_.hls + "'" +
                     (ec ? ": " + ec.message() : "");
            return false;
        }
    }
    struct Output {
        const char* what;
        std::string path;
    };
    const Output outputs[] = {
        {"the recording", options_.record},
        {"the single file", options_.singleFile ? hls_.segmentTemplate : ""},
        {"the rolling playlist", hls_.playlist},
        {"the one-entry playlist", options_.fixedPlaylist},
    };
    const auto full = [](const std::string& path) {
        std::error_code failed;
        fs::path p = fs::weakly_canonical(path, failed);
        return (failed ? fs::absolute(path, failed).lexically_normal() : p).make_preferred();
    };
    for (size_t i = 0; i < std::size(outputs); ++i) {
        for (size_t j = i + 1; j < std::size(outputs); ++j) {
            const Output &a = outputs[i], &b = outputs[j];
            if (a.path.empty() || b.path.empty()) continue;
            if (full(a.path) == full(b.path)) {
                error_ = std::string(a.what) + " and " + b.what + " would both be '" + b.path + "'";
                return false;
            }
        }
    }
    return true;
}

bool MuxSession::CreateMuxer() {
    const auto text = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    const char* record = text(options_.record);
    long r = muxer_.Create(options_.fast, record, text(hls_.segmentTemplate), text(hls_.playlist),
                           text(hls_.segmentUrl), text(options_.host),
                           text(options_.fixedPlaylist), text(hls_.fixedUrl),
                           options_.resume ? 1 : 0);
    if (r < 0) {
        error_ = "cannot create the muxer" + (record ? " for '" + options_.record + "'" : "") +
                 " (TsCreate " + ResultText(r) + ")";
        if (!options_.hls.empty() || !options_.fixedPlaylist.empty()) {
            error_ +=
                ": an output file can't be created, or a path, URL or host is longer than "
                "the playlists allow";
        }
        return false;
    }
    const CODECTYPE video = options_.codec == "hevc"    ? CODECTYPE_HEVC
                            : options_.codec == "mpeg2" ? CODECTYPE_MPEG2
                                                        : CODECTYPE_H264;
    const AUDIOCODECTYPE audio =
        options_.audioCodec == "mpeg" ? AUDIOCODECTYPE_MPEG : AUDIOCODECTYPE_AAC;
    struct Step {
        const char* name;
        long result;
    };
    // Without rolling segments a segment duration would only make every
    // 100th clock tick a silent cut tick; 0 keeps the clock packets regular,
    // and with --hls it is also what switches to the single file.
    const uint32_t segmentMs = options_.hls.empty() || options_.singleFile
                                   ? 0
                                   : static_cast<uint32_t>(options_.segmentMs);
    const Step steps[] = {
        {"TsSetType", muxer_.SetType(video)},
        {"TsSetAudioType", muxer_.SetAudioType(audio)},
        {"TsSetUserPrivate", options_.summary ? muxer_.SetUserPrivate() : 0},
        {"TsSetFileSegmentDuration", muxer_.SetFileSegmentDuration(segmentMs)},
        {"TsSetCallBack", options_.callback ? muxer_.SetCallBack(SumBytes, &callbackBytes_) : 0},
        {"TsSetSegmentCallBack",
         publisher_ ? muxer_.SetSegmentCallBack(OnSegmentEvent, publisher_) : 0},
    };
    for (const Step& s : steps) {
        if (s.result < 0) {
            error_ = std::string(s.name) + " failed (" + ResultText(s.result) + ")";
            return false;
        }
    }
    return true;
}

// The next frame of stream `s` with its media time; false once the stream
// has ended (its input, --duration, or a failure, which Fail reports). A
// looped input goes on where its previous pass ended, so that the times of
// each stream run on without a gap or a step back.
bool MuxSession::NextFrame(Stream s, FeedPosition& at, Frame& f, double& time) {
    while (!at.ended) {
        ElementaryStreamSource& source = *sources_[s];
        if (source.Next(f)) {
            time = at.passStart + f.time;
            if (options_.duration > 0.0 && time >= options_.duration) break;
            at.passEnd = f.time + f.duration;
            return true;
        }
        if (!source.error().empty()) {
            Fail(source.error());
            break;
        }
        if (source.frames() == 0) {
            Fail(std::string(s == kVideo ? options_.video : options_.audio) + ": no frames");
            break;
        }
        if (!options_.loop || pacer_.stopped()) break;
        std::string error;
        if (!OpenSource(s, error)) {
            Fail(error);
            break;
        }
        at.passStart += at.passEnd;
    }
    at.ended = true;
    return false;
}

// Hands one frame to the muxer; false (reported) when the muxer failed.
bool MuxSession::WriteFrame(Stream s, const Frame& f, double time) {
    StreamCounts& counts = counts_[s];
    const long r = s == kVideo ? muxer_.WriteVideo(time, f.data, f.size, f.key)
                               : muxer_.WriteAudio(time, f.data, f.size);
    // With HLS output the failure may be the segments' alone: the frame is in
    // the recording, and the muxer tries the segments again at the next cut.
    const std::string hlsKind =
        r < 0 && !options_.hls.empty() ? HlsFailureKind(options_.record, options_.hls) : "";
    if (!hlsKind.empty()) hlsFailures_.Note(hlsKind);
    if (r < 0 && hlsKind.empty()) {
        Fail(std::string(s == kVideo ? "writing video" : "writing audio") + " failed on frame " +
             std::to_string(counts.frames.load()) + " (" + ResultText(r) +
             "): an output could not be written");
        return false;
    }
    counts.frames.fetch_add(1, std::memory_order_relaxed);
    counts.bytes.fetch_add(f.size, std::memory_order_relaxed);
    counts.mediaEnd.store(time + f.duration, std::memory_order_relaxed);
    return true;
}

// Paced: one thread per stream, each frame handed over when the wall clock
// reaches its time; the muxer's own timer ticks meanwhile.
void MuxSession::Feed(Stream s) {
    FeedPosition at;
    Frame f;
    double time = 0.0;
    while (NextFrame(s, at, f, time)) {
        if (!pacer_.WaitTurn(s, time)) return;  // another thread failed, or interrupted
        if (!WriteFrame(s, f, time)) return;
    }
    pacer_.Finish(s);
}

// --fast: both streams from this one thread, in media-time order (video
// first at equal times), and before each frame the clock ticks that a paced
// run would have run by then, 30 ms of media apart from the first frame. So
// the output is what an ideally timed live run writes, and the same on every
// run: clock packets every 30 ms, tables every 90 ms, segments cut on their
// ticks.
void MuxSession::FeedInMediaTime() {
    constexpr double kTickSeconds = ts188::ProgramClock::kPeriodMs / 1000.0;
    FeedPosition at[2];
    Frame pending[2];
    double time[2] = {0.0, 0.0};
    for (Stream s : {kVideo, kAudio}) {
        if (!present_[s] || !NextFrame(s, at[s], pending[s], time[s])) at[s].ended = true;
    }
    bool started = false;
    double firstTime = 0.0;
    uint64_t ticks = 0;
    auto nextShow = std::chrono::steady_clock::now();
    for (uint32_t n = 0; !(at[kVideo].ended && at[kAudio].ended) && !pacer_.stopped(); ++n) {
        if (interrupted) {
            Fail("interrupted");
            break;
        }
        if (tty_ && n % 1024 == 0 && std::chrono::steady_clock::now() >= nextShow) {
            ShowProgress(false);
            nextShow += std::chrono::milliseconds(250);
        }
        const Stream s =
            at[kAudio].ended || (!at[kVideo].ended && time[kVideo] <= time[kAudio]) ? kVideo
                                                                                     : kAudio;
        if (!started) {
            started = true;
            firstTime = time[s];
        } else {
            // A tick that falls due together with a frame runs first; the
            // margin keeps sums of frame durations that land on a tick
            // there.
            const double due = (time[s] - firstTime) / kTickSeconds + 1e-9;
            while (static_cast<double>(ticks + 1) <= due) {
                muxer_.Tick();
                ++ticks;
            }
        }
        if (!WriteFrame(s, pending[s], time[s])) return;
        NextFrame(s, at[s], pending[s], time[s]);
    }
}

// Runs the feeding threads and watches them from this one: progress a few
// times a second, Ctrl-C. In --fast this thread feeds and watches alone: no
// hand-over between threads, and while a process has one thread the C
// library's file streams take no lock on each write.
void MuxSession::RunFeeders() {
    if (options_.fast) {
        FeedInMediaTime();
        return;
    }
    std::vector<std::thread> threads;
    std::mutex doneLock;
    std::condition_variable doneChanged;
    int running = 0;
    const auto start = [&](auto body) {
        ++running;
        threads.emplace_back([&, body] {
            body();
            std::lock_guard<std::mutex> hold(doneLock);
            --running;
            doneChanged.notify_all();
        });
    };
    for (Stream s : {kVideo, kAudio}) {
        if (!present_[s]) {
            pacer_.Finish(s);
            continue;
        }
        start([this, s] { Feed(s); });
    }
    auto nextShow = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> hold(doneLock);
    while (running > 0) {
        if (interrupted) {
            hold.unlock();
            Fail("interrupted");
            hold.lock();
            break;
        }
        if (std::chrono::steady_clock::now() >= nextShow) {
            hold.unlock();
            ShowProgress(false);
            hold.lock();
            nextShow += std::chrono::milliseconds(250);
        }
        doneChanged.wait_for(hold, std::chrono::milliseconds(20), [&] { return running == 0; });
    }
    hold.unlock();
    for (auto& t : threads) t.join();
}

// One line per kind of HLS failure; true when there was any.
bool MuxSession::ReportHlsFailures() const {
    const auto kinds = hlsFailures_.Kinds();
    for (const auto& [kind, count] : kinds) {
        std::fprintf(stderr, "ts188 mux: HLS output: %s (%llu %s); the recording went on\n",
                     kind.c_str(), static_cast<unsigned long long>(count),
                     count == 1 ? "time" : "times");
    }
    return !kinds.empty();
}

std::string MuxSession::Summary(uint64_t bytesOut, double wall) const {
    const double media = std::max(counts_[kVideo].mediaEnd.load(), counts_[kAudio].mediaEnd.load());
    char line[256];
    std::snprintf(line, sizeof line,
                  "%llu video frames, %llu audio frames, %llu bytes in, %llu bytes out, "
                  "%.3f s of media in %.3f s",
                  static_cast<unsigned long long>(counts_[kVideo].frames.load()),
                  static_cast<unsigned long long>(counts_[kAudio].frames.load()),
                  static_cast<unsigned long long>(counts_[kVideo].bytes + counts_[kAudio].bytes),
                  static_cast<unsigned long long>(bytesOut), media, wall);
    std::string text = line;
    if (options_.callback) {
        text += ", " + std::to_string(callbackBytes_.load()) + " bytes to the callback";
    }
    return text;
}

void MuxSession::ShowProgress(bool final) {
    if (!tty_) return;
    if (final) {
        std::fputs("\r\033[K", stderr);
        return;
    }
    const uint64_t out =
        options_.record.empty() ? callbackBytes_.load() : FileSize(options_.record);
    const double media = std::max(counts_[kVideo].mediaEnd.load(), counts_[kAudio].mediaEnd.load());
    std::fprintf(stderr, "\r\033[Kmux %8.2f s  video %llu  audio %llu  in %s  out %s", media,
                 static_cast<unsigned long long>(counts_[kVideo].frames.load()),
                 static_cast<unsigned long long>(counts_[kAudio].frames.load()),
                 Amount(counts_[kVideo].bytes + counts_[kAudio].bytes).c_str(),
                 Amount(out).c_str());
    std::fflush(stderr);
}

int MuxSession::Run() {
    tty_ = ::isatty(STDERR_FILENO) == 1;
    if (!OpenInputs() || !PrepareHlsFolder() || !CreateMuxer()) {
        muxer_.Destroy();
        std::fprintf(stderr, "ts188 mux: %s\n", error_.c_str());
        return 1;
    }
    interrupted = 0;
    // SIGTERM too: a live run is usually ended by whoever started it, and the
    // files must still be finished.
    auto previous = std::signal(SIGINT, OnInterrupt);
    auto previousTerm = std::signal(SIGTERM, OnInterrupt);
    pacer_.Start();
    RunFeeders();
    std::signal(SIGINT, previous);
    std::signal(SIGTERM, previousTerm);
    ShowProgress(true);

    const long destroyed = muxer_.Destroy();
    const double wall = pacer_.Elapsed();
    if (destroyed < 0 && error_.empty()) {
        error_ =
            "TsDestroy failed (" + ResultText(destroyed) + "): the recording may be incomplete";
    }
    const uint64_t out =
        options_.record.empty() ? callbackBytes_.load() : FileSize(options_.record);
    std::printf("%s\n", Summary(out, wall).c_str());
    const bool hlsFailed = ReportHlsFailures();
    if (!error_.empty()) {
        std::fprintf(stderr, "ts188 mux: %s\n", error_.c_str());
        return error_ == "interrupted" ? 130 : 1;
    }
    return hlsFailed ? 1 : 0;
}

int RunMux(int argc, char** argv) {
    MuxOptions o;
    ArgParser args("mux");
    args.Text("video", "FILE", &o.video, "video elementary stream (Annex-B H.264/H.265, MPEG-2); - for standard input");
    args.Text("audio", "FILE", &o.audio, "audio elementary stream (ADTS AAC, MPEG audio); - for standard input");
    args.Text("record", "OUT.ts", &o.record, "the transport stream recording to write");
    args.Choice("codec", {"h264", "hevc", "mpeg2"}, &o.codec,
                "video codec (default: from the file name, else h264)");
    args.Choice("audio-codec", {"aac", "mpeg"}, &o.audioCodec,
                "audio codec (default: from the file name, else aac)");
    args.Flag("summary", &o.summary, "end the recording with a summary packet");
    args.Flag("fast", &o.fast, "feed as fast as possible instead of in real time");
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
              "also upload the segments and playlists by HTTP PUT to this origin (http://HOST[:PORT]/PATH/; "
              "may be given more than once), deleting there what is deleted here");
    args.Text("fixed-playlist", "FILE", &o.fixedPlaylist,
              "also write a one-entry playlist naming --fixed-url");
    args.Text("fixed-url", "PATH", &o.fixedUrl,
              "URL path of its entry (default: the rolling playlist's, e.g. /live.m3u8)");
    args.Flag("callback", &o.callback, "also deliver to a callback that counts bytes", true);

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
    std::unique_ptr<SegmentPublisher> publisher;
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

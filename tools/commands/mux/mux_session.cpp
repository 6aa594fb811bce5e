#include "tools/commands/mux/mux_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "tools/commands/hls_failure.h"
#include "tools/publish/segment_publisher.h"
#include "ts188.h"

namespace ts188cli {
namespace {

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

volatile std::sig_atomic_t interrupted = 0;
extern "C" void OnInterrupt(int) { interrupted = 1; }

int SumBytes(unsigned char*, unsigned long size, void* user) {
    static_cast<std::atomic<uint64_t>*>(user)->fetch_add(size, std::memory_order_relaxed);
    return 0;
}

// The segment event, on the muxer's clock thread: hands the segment to the
// uploads of --publish.
int OnSegmentEvent(unsigned long, const char* segmentPath, double, int, int,
                   const char* playlistPath, void* user) {
    try {
        static_cast<SegmentPublisher*>(user)->OnSegment(segmentPath, playlistPath);
    } catch (...) {
        // Out of memory: this segment is not published; the next one may be.
    }
    return 0;
}

}  // namespace

MuxSession::MuxSession(const MuxOptions& o)
    : options_(o),
      hls_(MakeHlsPaths(o)),
      pacer_(o.fast ? FeedPacer::Mode::kFast : FeedPacer::Mode::kWallClock, 2, 1.0) {}

void MuxSession::Fail(const std::string& message) {
    {
        GuardedHold hold(errorLock_);
        if (error_.empty()) error_ = message;
    }
    pacer_.Stop();
}

void MuxSession::SetError(std::string message) {
    GuardedHold hold(errorLock_);
    error_ = std::move(message);
}

std::string MuxSession::Error() {
    GuardedHold hold(errorLock_);
    return error_;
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
        std::string error;
        if (present_[s] && !OpenSource(s, error)) {
            SetError(std::move(error));
            return false;
        }
    }
    return true;
}

// Creates the HLS folder.
bool MuxSession::PrepareHlsFolder() {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!options_.hls.empty()) {
        fs::create_directories(options_.hls, ec);
        if (ec || !fs::is_directory(options_.hls, ec)) {
            SetError("cannot create the HLS folder '" + options_.hls + "'" +
                     (ec ? ": " + ec.message() : ""));
            return false;
        }
    }
    return CheckDistinctOutputs();
}

// No two outputs may be one file: the single file would overwrite a
// recording kept in the folder, a one-entry playlist the rolling one.
bool MuxSession::CheckDistinctOutputs() {
    namespace fs = std::filesystem;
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
                SetError(std::string(a.what) + " and " + b.what + " would both be '" + b.path + "'");
                return false;
            }
        }
    }
    return true;
}

bool MuxSession::CreateMuxer() {
    const auto text = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    const char* record = text(options_.record);
    const long r = TsCreate(record, text(hls_.segmentTemplate), text(hls_.playlist),
                            text(hls_.segmentUrl), text(options_.host), &muxer_,
                            text(options_.fixedPlaylist), text(hls_.fixedUrl),
                            options_.resume ? 1 : 0);
    if (r < 0) {
        muxer_ = nullptr;
        std::string error = "cannot create the muxer" +
                            (record ? " for '" + options_.record + "'" : "") + " (TsCreate " +
                            ResultText(r) + ")";
        if (!options_.hls.empty() || !options_.fixedPlaylist.empty()) {
            error +=
                ": an output file can't be created, or a path, URL or host is longer than "
                "the playlists allow";
        }
        SetError(std::move(error));
        return false;
    }
    return ConfigureMuxer();
}

bool MuxSession::ConfigureMuxer() {
    const CODECTYPE video = options_.codec == "hevc"    ? CODECTYPE_HEVC
                            : options_.codec == "mpeg2" ? CODECTYPE_MPEG2
                                                        : CODECTYPE_H264;
    const AUDIOCODECTYPE audio =
        options_.audioCodec == "mpeg" ? AUDIOCODECTYPE_MPEG : AUDIOCODECTYPE_AAC;
    // Without rolling segments a segment duration would only make every
    // 100th clock tick a silent cut tick; 0 keeps the clock packets regular,
    // and with --hls it is also what switches to the single file.
    const unsigned long segmentMs = options_.hls.empty() || options_.singleFile
                                        ? 0
                                        : static_cast<unsigned long>(options_.segmentMs);
    struct Step {
        const char* name;
        long result;
    };
    const Step steps[] = {
        {"TsSetType", TsSetType(muxer_, video)},
        {"TsSetAudioType", TsSetAudioType(muxer_, audio)},
        {"TsSetUserPrivate", options_.summary ? TsSetUserPrivate(muxer_) : 0},
        {"TsSetFileSegmentDuration", TsSetFileSegmentDuration(muxer_, segmentMs)},
        {"TsSetCallBack",
         options_.callback ? TsSetCallBack(muxer_, SumBytes, &callbackBytes_) : 0},
        {"TsSetClockSource",
         options_.fast ? TsSetClockSource(muxer_, TS188_CLOCK_MEDIA_TIME) : 0},
        {"TsSetSegmentCallBack",
         publisher_ ? TsSetSegmentCallBack(muxer_, OnSegmentEvent, publisher_) : 0},
    };
    for (const Step& s : steps) {
        if (s.result < 0) {
            SetError(std::string(s.name) + " failed (" + ResultText(s.result) + ")");
            return false;
        }
    }
    return true;
}

long MuxSession::DestroyMuxer() {
    if (!muxer_) return 0;
    const long r = TsDestroy(muxer_);
    muxer_ = nullptr;
    return r;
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
    const long r = s == kVideo ? TsWriteVideo(muxer_, time, f.data, f.size, f.key ? 1 : 0, 0.0)
                               : TsWriteAudio(muxer_, time, f.data, f.size, 0.0);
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
// first at equal times), the muxer's clock on the media time: before each
// frame the library runs the ticks that a paced run would have run by then,
// 30 ms of media apart from the first frame. So the output is what an
// ideally timed live run writes, and the same on every run: clock packets
// every 30 ms, tables every 90 ms, segments cut on their ticks.
void MuxSession::FeedInMediaTime() {
    FeedPosition at[2];
    Frame pending[2];
    double time[2] = {0.0, 0.0};
    for (Stream s : {kVideo, kAudio}) {
        if (!present_[s] || !NextFrame(s, at[s], pending[s], time[s])) at[s].ended = true;
    }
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
    FeedersRunning running;
    for (Stream s : {kVideo, kAudio}) {
        if (!present_[s]) {
            pacer_.Finish(s);
            continue;
        }
        {
            GuardedHold hold(running.lock);
            ++running.count;
        }
        threads.emplace_back([&, s] {
            Feed(s);
            GuardedHold hold(running.lock);
            --running.count;
            running.changed.NotifyAll();
        });
    }
    WatchFeeders(running);
    for (auto& t : threads) t.join();
}

// Until every feeding thread has ended: progress, and Ctrl-C.
void MuxSession::WatchFeeders(FeedersRunning& running) {
    auto nextShow = std::chrono::steady_clock::now();
    GuardedHold hold(running.lock);
    while (running.count > 0) {
        if (interrupted) {
            hold.Unlock();
            Fail("interrupted");
            return;
        }
        if (std::chrono::steady_clock::now() >= nextShow) {
            hold.Unlock();
            ShowProgress(false);
            hold.Relock();
            nextShow += std::chrono::milliseconds(250);
        }
        running.changed.WaitFor(running.lock, std::chrono::milliseconds(20),
                                [&]() TS188CLI_REQUIRES(running.lock) { return running.count == 0; });
    }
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
    const uint64_t out = BytesOut();
    const double media = std::max(counts_[kVideo].mediaEnd.load(), counts_[kAudio].mediaEnd.load());
    std::fprintf(stderr, "\r\033[Kmux %8.2f s  video %llu  audio %llu  in %s  out %s", media,
                 static_cast<unsigned long long>(counts_[kVideo].frames.load()),
                 static_cast<unsigned long long>(counts_[kAudio].frames.load()),
                 Amount(counts_[kVideo].bytes + counts_[kAudio].bytes).c_str(),
                 Amount(out).c_str());
    std::fflush(stderr);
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

uint64_t MuxSession::BytesOut() const {
    return options_.record.empty() ? callbackBytes_.load() : FileSize(options_.record);
}

int MuxSession::Run() {
    tty_ = ::isatty(STDERR_FILENO) == 1;
    if (!OpenInputs() || !PrepareHlsFolder() || !CreateMuxer()) {
        DestroyMuxer();
        std::fprintf(stderr, "ts188 mux: %s\n", Error().c_str());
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

    const long destroyed = DestroyMuxer();
    const double wall = pacer_.Elapsed();
    std::string error = Error();
    if (destroyed < 0 && error.empty()) {
        error = "TsDestroy failed (" + ResultText(destroyed) + "): the recording may be incomplete";
    }
    std::printf("%s\n", Summary(BytesOut(), wall).c_str());
    const bool hlsFailed = ReportHlsFailures();
    if (!error.empty()) {
        std::fprintf(stderr, "ts188 mux: %s\n", error.c_str());
        return error == "interrupted" ? 130 : 1;
    }
    return hlsFailed ? 1 : 0;
}

}  // namespace ts188cli

// ts188 mux: elementary stream files in, a transport stream recording out,
// fed from a video thread and an audio thread as a live encoder would.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "arg_parser.h"
#include "command_registry.h"
#include "elementary_source.h"
#include "feed_pacer.h"
#include "ts188.h"

namespace ts188cli {
namespace {

constexpr const char* kUsage =
    "mux --video FILE --audio FILE --record OUT.ts [--codec h264|hevc|mpeg2] "
    "[--audio-codec aac|mpeg] [--summary] [--fast] [--fps N] [--duration SECONDS]";

// RunMux fills in empty codec names before a session sees them. The session tests for "hevc",
// "mpeg2" and "mpeg" and takes any other value as H.264 or AAC.
struct MuxOptions {
    std::string video, audio, record, codec, audioCodec;
    bool summary = false, fast = false, callback = false;
    double fps = 25.0;
    double duration = 0.0;  // 0: the whole input
};

bool EndsWith(const std::string& s, const char* suffix) {
    const std::string x(suffix);
    // The length test comes first because the subtraction is unsigned and would wrap for a path
    // shorter than the suffix. Case counts: "A.HEVC" does not end with ".hevc".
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
    // Where long has 64 bits a negative result would print 16 digits; the mask keeps the low 32
    // bits, so -2147467259 reads 0x80004005.
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result) & 0xFFFFFFFFul);
    return text;
}

std::string Amount(uint64_t bytes) {
    char text[32];
    // Units are decimal, and the unit is chosen before rounding: 999999 bytes print as "1000.0
    // kB", 1000000 as "1.0 MB".
    if (bytes < 1000000) {
        std::snprintf(text, sizeof text, "%.1f kB", bytes / 1e3);
    } else if (bytes < 1000000000) {
        std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.2f GB", bytes / 1e9);
    }
    return text;
}

// A file that can't be examined, for example because it doesn't exist yet, counts as 0 bytes.
uint64_t FileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A signal handler may do little more than set such a flag. The loop in Run polls it and does the
// actual stopping.
volatile std::sig_atomic_t interrupted = 0;
extern "C" void OnInterrupt(int) { interrupted = 1; }

// `user` is the session's callbackBytes_, as passed to TsSetCallBack. It is atomic because the
// main thread reads the total for the progress line while the streams are being fed.
int SumBytes(unsigned char*, unsigned long size, void* user) {
    static_cast<std::atomic<uint64_t>*>(user)->fetch_add(size, std::memory_order_relaxed);
    return 0;
}

// What one feeding thread did, readable by the progress display meanwhile.
struct StreamCounts {
    // Only the feeding thread changes these. Relaxed updates are enough: the progress line can
    // stand a frame count newer than its byte count, and the summary is made after the threads are
    // joined.
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<double> mediaEnd{0.0};  // end time of the last frame written
};

// One run of the command: opens the inputs, sets up the muxer, feeds it from one thread per given
// stream and reports the result. An object is good for a single Run, since neither the stopped
// pacer nor error_ is reset. The options are held by reference and must outlive it.
class MuxSession {
  public:
    // Two streams and a window of 1.0: with --fast a stream may run up to one second of media
    // ahead of the other before it has to wait.
    explicit MuxSession(const MuxOptions& o)
        : options_(o), pacer_(o.fast ? FeedPacer::Mode::kFast : FeedPacer::Mode::kWallClock, 2, 1.0) {}

    int Run();

  private:
    // The values index sources_, present_, counts_ and the threads, and serve as the pacer's
    // stream numbers, so they must stay 0 and 1.
    enum Stream { kVideo = 0, kAudio = 1 };
    bool OpenInputs();
    bool CreateMuxer();
    void Feed(Stream s);
    void Fail(const std::string& message);
    void ShowProgress(bool final);
    std::string Summary(uint64_t bytesOut, double wall) const;

    const MuxOptions& options_;
    FeedPacer pacer_;
    ElementaryStreamSource sources_[2];
    bool present_[2] = {false, false};
    StreamCounts counts_[2];
    void* handle_ = nullptr;
    std::atomic<uint64_t> callbackBytes_{0};
    // Guards error_ while feeding threads run. Before they start and after they are joined the
    // main thread uses error_ without it.
    std::mutex errorLock_;
    std::string error_;
    bool tty_ = false;
};

// Callable from the feeding threads and the main thread. The first message stays, so a later
// failure can't hide the cause. Stopping the pacer then wakes a stream that waits for its turn,
// and its WaitTurn returns false.
void MuxSession::Fail(const std::string& message) {
    {
        std::lock_guard<std::mutex> hold(errorLock_);
        if (error_.empty()) error_ = message;
    }
    pacer_.Stop();
}

bool MuxSession::OpenInputs() {
    present_[kVideo] = !options_.video.empty();
    present_[kAudio] = !options_.audio.empty();
    if (present_[kVideo]) {
        const std::string& c = options_.codec;
        const StreamFormat f = c == "hevc"    ? StreamFormat::kHevc
                               : c == "mpeg2" ? StreamFormat::kMpeg2Video
                                              : StreamFormat::kH264;
        if (!sources_[kVideo].Open(options_.video, f, options_.fps)) {
            error_ = sources_[kVideo].error();
            return false;
        }
    }
    if (present_[kAudio]) {
        const StreamFormat f =
            options_.audioCodec == "mpeg" ? StreamFormat::kMpegAudio : StreamFormat::kAdts;
        if (!sources_[kAudio].Open(options_.audio, f, options_.fps)) {
            error_ = sources_[kAudio].error();
            return false;
        }
    }
    return true;
}

bool MuxSession::CreateMuxer() {
    // A null path stands for no recording, which RunMux lets through only together with
    // --callback.
    const char* record = options_.record.empty() ? nullptr : options_.record.c_str();
    long r = TsCreate(record, nullptr, nullptr, nullptr, nullptr, &handle_, nullptr, nullptr, 0);
    if (r < 0) {
        error_ = "cannot create the muxer" + (record ? " for '" + options_.record + "'" : "") +
                 " (TsCreate " + ResultText(r) + ")";
        // Keeps Run from passing TsDestroy whatever a failed TsCreate left here. When a later step
        // fails, handle_ stays set and Run destroys it.
        handle_ = nullptr;
        return false;
    }
    const CODECTYPE video = options_.codec == "hevc"    ? CODECTYPE_HEVC
                            : options_.codec == "mpeg2" ? CODECTYPE_MPEG2
                                                        : CODECTYPE_H264;
    const AUDIOCODECTYPE audio =
        options_.audioCodec == "mpeg" ? AUDIOCODECTYPE_MPEG : AUDIOCODECTYPE_AAC;
    // The calls are made in the order listed while the array is filled, even after one of them
    // fails; the loop below then reports the first failure. A step that isn't wanted counts as 0,
    // a success.
    struct Step {
        const char* name;
        long result;
    };
    // Without segment output a segment duration would only make every
    // 100th clock tick a silent cut tick; 0 keeps the clock packets regular.
    const Step steps[] = {
        {"TsSetType", TsSetType(handle_, video)},
        {"TsSetAudioType", TsSetAudioType(handle_, audio)},
        {"TsSetUserPrivate", options_.summary ? TsSetUserPrivate(handle_) : 0},
        {"TsSetFileSegmentDuration", TsSetFileSegmentDuration(handle_, 0)},
        {"TsSetCallBack",
         options_.callback ? TsSetCallBack(handle_, SumBytes, &callbackBytes_) : 0},
    };
    for (const Step& s : steps) {
        if (s.result < 0) {
            error_ = std::string(s.name) + " failed (" + ResultText(s.result) + ")";
            return false;
        }
    }
    return true;
}

// Body of a feeding thread. It alone uses sources_[s] and adds to counts_[s], while handle_ and
// the pacer are shared with the other thread. The early returns skip Finish because the pacer is
// stopped by then and holds nobody back.
void MuxSession::Feed(Stream s) {
    ElementaryStreamSource& source = sources_[s];
    StreamCounts& counts = counts_[s];
    Frame f;
    while (source.Next(f)) {
        // Tested before waiting, so the frame at the limit costs no delay: at 25 fps with
        // --duration 2, frames 0 to 49 are written and frame 50, at 2.0 s, ends the loop. Leaving
        // by break still reaches Finish, so the other stream can go on to its own end.
        if (options_.duration > 0.0 && f.time >= options_.duration) break;
        if (!pacer_.WaitTurn(s, f.time)) return;  // another thread failed, or interrupted
        const long r = s == kVideo
                           ? TsWriteVideo(handle_, f.time, f.data, f.size, f.key ? 1 : 0, 0.0)
                           : TsWriteAudio(handle_, f.time, f.data, f.size, 0.0);
        if (r < 0) {
            Fail(std::string(s == kVideo ? "TsWriteVideo" : "TsWriteAudio") + " failed on frame " +
                 std::to_string(counts.frames.load()) + " (" + ResultText(r) + ")");
            return;
        }
        counts.frames.fetch_add(1, std::memory_order_relaxed);
        counts.bytes.fetch_add(f.size, std::memory_order_relaxed);
        counts.mediaEnd.store(f.time + f.duration, std::memory_order_relaxed);
    }
    // Next returns false both at the end and on an error; only the error text tells them apart. An
    // input without a single frame is a failure too.
    if (!source.error().empty()) {
        Fail(source.error());
    } else if (source.frames() == 0) {
        Fail(std::string(s == kVideo ? options_.video : options_.audio) + ": no frames");
    }
    pacer_.Finish(s);
}

std::string MuxSession::Summary(uint64_t bytesOut, double wall) const {
    // The stream that reaches further counts: video up to 10.00 s and audio up to 10.02 s give
    // 10.02 s of media.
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

// Redraws one terminal line by returning to its start and erasing it; with stderr redirected it
// prints nothing. The final call only erases, so that the summary doesn't land behind old progress
// text.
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
    if (!OpenInputs() || !CreateMuxer()) {
        // The handle is set here only if the muxer was created and a later setup step failed.
        if (handle_) TsDestroy(handle_);
        std::fprintf(stderr, "ts188 mux: %s\n", error_.c_str());
        return 1;
    }
    interrupted = 0;
    auto previous = std::signal(SIGINT, OnInterrupt);
    // Started after the inputs and the muxer are ready, so the time spent on setup doesn't make
    // the first frames late.
    pacer_.Start();
    std::thread threads[2];
    std::atomic<int> running{0};
    for (Stream s : {kVideo, kAudio}) {
        if (!present_[s]) {
            // An absent stream would stay at position 0, and with --fast the other one would wait
            // for it forever once it was more than the window ahead.
            pacer_.Finish(s);
            continue;
        }
        // Counted before the thread exists: if the thread did it itself, the loop below could
        // still see 0 and end too soon. `running` is captured by reference, which holds because
        // the threads are joined before Run returns.
        running.fetch_add(1);
        threads[s] = std::thread([this, s, &running] {
            Feed(s);
            running.fetch_sub(1);
        });
    }
    // The main thread watches: progress a few times a second, Ctrl-C.
    auto nextShow = std::chrono::steady_clock::now();
    while (running.load() > 0) {
        if (interrupted) {
            // This stops the pacer, so each thread leaves at its next WaitTurn and the joins below
            // come to an end.
            Fail("interrupted");
            break;
        }
        if (std::chrono::steady_clock::now() >= nextShow) {
            ShowProgress(false);
            // Advances from the planned time, not from now, so the 20 ms sleeps don't stretch the
            // interval.
            nextShow += std::chrono::milliseconds(250);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The joins come before TsDestroy because the threads write through handle_. The old SIGINT
    // handler returns only after them, so another Ctrl-C while waiting just sets the flag again.
    for (auto& t : threads)
        if (t.joinable()) t.join();
    std::signal(SIGINT, previous);
    ShowProgress(true);

    const long destroyed = TsDestroy(handle_);
    const double wall = pacer_.Elapsed();
    // An earlier error takes precedence, as it says more about why the run ended.
    if (destroyed < 0 && error_.empty()) {
        error_ =
            "TsDestroy failed (" + ResultText(destroyed) + "): the recording may be incomplete";
    }
    // Read after TsDestroy, so that anything written while closing is included in the size.
    const uint64_t out =
        options_.record.empty() ? callbackBytes_.load() : FileSize(options_.record);
    std::printf("%s\n", Summary(out, wall).c_str());
    if (!error_.empty()) {
        std::fprintf(stderr, "ts188 mux: %s\n", error_.c_str());
        // 130 is the shell convention for an end by SIGINT (128 + 2). If a stream failed before
        // Ctrl-C, its message was kept and the result is 1.
        return error_ == "interrupted" ? 130 : 1;
    }
    return 0;
}

// argv[0] is the command name, as main passes it on. Returns 0 for help and 2 for wrong usage;
// otherwise the result of Run.
int RunMux(int argc, char** argv) {
    MuxOptions o;
    ArgParser args("mux");
    args.Text("video", "FILE", &o.video, "video elementary stream (Annex-B H.264/H.265, MPEG-2)");
    args.Text("audio", "FILE", &o.audio, "audio elementary stream (ADTS AAC, MPEG audio)");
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
    args.Flag("callback", &o.callback, "also deliver to a callback that counts bytes", true);

    switch (args.Parse(argc, argv)) {
        case ArgParser::Outcome::kHelp:
            std::fputs(args.Usage().c_str(), stdout);
            return 0;
        case ArgParser::Outcome::kError:
            std::fprintf(stderr, "ts188 mux: %s\n%s", args.error().c_str(), args.Usage().c_str());
            return 2;
        case ArgParser::Outcome::kRun:
            break;
    }
    if (o.video.empty() && o.audio.empty()) {
        std::fprintf(stderr, "ts188 mux: give --video, --audio or both\n%s", args.Usage().c_str());
        return 2;
    }
    // The callback is an output of its own, so with it the recording may be left out.
    if (o.record.empty() && !o.callback) {
        std::fprintf(stderr, "ts188 mux: --record is required\n%s", args.Usage().c_str());
        return 2;
    }
    // Done for an absent input too: an empty path matches no suffix and gives "h264" or "aac", so
    // CreateMuxer has a value for both types.
    if (o.codec.empty()) o.codec = GuessVideoCodec(o.video);
    if (o.audioCodec.empty()) o.audioCodec = GuessAudioCodec(o.audio);
    MuxSession session(o);
    return session.Run();
}

// Nothing refers to this object by name; its construction during static initialization, before
// main looks at the commands, is what matters.
const RegisterCommand registered({"mux", kUsage, RunMux});

}  // namespace
}  // namespace ts188cli

// One run of `ts188 mux`: the inputs opened, the muxer created through the
// exported interface, the frames fed (paced from two threads, or with --fast
// from one in media-time order with the muxer's clock on the media time),
// progress shown, the outputs finished.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "tools/base/guarded_lock.h"
#include "tools/commands/failure_tally.h"
#include "tools/commands/mux/mux_options.h"
#include "tools/input/elementary_source.h"
#include "tools/input/feed_pacer.h"

namespace ts188cli {

class SegmentPublisher;

// What one feeding thread did, readable by the progress display meanwhile.
// One cache line each: the two feeding threads update theirs on every frame.
struct alignas(64) StreamCounts {
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<double> mediaEnd{0.0};  // end time of the last frame written
};

// Where one stream's feed stands: which pass over a looped input, and
// whether the stream has ended.
// How many feeding threads still run; the watching thread waits on it.
struct FeedersRunning {
    GuardedLock lock;
    GuardedWait changed;
    int count TS188CLI_GUARDED_BY(lock) = 0;
};

struct FeedPosition {
    double passStart = 0.0;  // media time at which the current pass began
    double passEnd = 0.0;    // end of the pass's latest frame, from the pass's start
    bool ended = false;
};

class MuxSession {
  public:
    explicit MuxSession(const MuxOptions& o);
    ~MuxSession() { DestroyMuxer(); }
    MuxSession(const MuxSession&) = delete;
    MuxSession& operator=(const MuxSession&) = delete;

    // --publish: told of each finished segment; outlives the session.
    void SetPublisher(SegmentPublisher* publisher) { publisher_ = publisher; }

    // The command's exit status: 0, 1 on a failure (an HLS write failure
    // included, though the run went on), 130 when interrupted.
    int Run();

  private:
    enum Stream { kVideo = 0, kAudio = 1 };
    bool OpenInputs();
    bool OpenSource(Stream s, std::string& error);
    bool PrepareHlsFolder();
    bool CheckDistinctOutputs();
    bool CreateMuxer();
    bool ConfigureMuxer();
    // TsDestroy; 0 also when there is no muxer.
    long DestroyMuxer();
    bool NextFrame(Stream s, FeedPosition& at, Frame& f, double& time);
    bool WriteFrame(Stream s, const Frame& f, double time);
    void Feed(Stream s);
    void FeedInMediaTime();
    void RunFeeders();
    void WatchFeeders(FeedersRunning& running);
    // Fail keeps the first message and stops the feeders; SetError replaces
    // the message (setting up, before any feeder runs).
    void Fail(const std::string& message) TS188CLI_EXCLUDES(errorLock_);
    void SetError(std::string message) TS188CLI_EXCLUDES(errorLock_);
    std::string Error() TS188CLI_EXCLUDES(errorLock_);
    void ShowProgress(bool final);
    uint64_t BytesOut() const;
    std::string Summary(uint64_t bytesOut, double wall) const;
    bool ReportHlsFailures() const;

    const MuxOptions& options_;
    const HlsPaths hls_;
    FeedPacer pacer_;
    // Built anew for each pass over a looped input.
    std::optional<ElementaryStreamSource> sources_[2];
    bool present_[2] = {false, false};
    StreamCounts counts_[2];
    void* muxer_ = nullptr;
    std::atomic<uint64_t> callbackBytes_{0};
    SegmentPublisher* publisher_ = nullptr;
    // HLS write failures: the run goes on, and ends with status 1.
    FailureTally hlsFailures_;
    GuardedLock errorLock_;
    std::string error_ TS188CLI_GUARDED_BY(errorLock_);
    bool tty_ = false;
};

}  // namespace ts188cli

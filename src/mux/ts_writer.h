// One live muxer: frames in, transport packets out to a recording file, the
// current segment file and the host's callback. It composes the parts of the
// work (clock, tables, one packetizer per stream, the three outputs) and
// owns the three locks that guard them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <utility>

#include "base/thread_annotations.h"
#include "mux/callback_delivery.h"
#include "mux/packet_batch.h"
#include "mux/pes_packetizer.h"
#include "mux/program_clock.h"
#include "mux/program_tables.h"
#include "mux/recording_output.h"
#include "mux/segment_output.h"
#include "mux/ts_packet.h"
#include "platform/locks.h"
#include "platform/periodic_timer.h"
#include "ts188.h"

namespace ts188 {

// An audio frame between its arrival and its packetizing; owns a copy of the
// host's bytes.
struct AudioFrame {
    std::unique_ptr<uint8_t[]> data;
    uint32_t size = 0;
    double time = 0.0;  // already moved by timeOffset and audioTimeShift
};

class TsWriter {
public:
    static constexpr uint32_t kMaxAudioFrame = 65527;  // PES_packet_length = size + 8 fits 16 bits
    static constexpr size_t kLine = 64;                // cache line

    // Frame times (after the time base and shift) must give a PTS that fits
    // its 33 bits without wrapping: from 0 up to this, in 90 kHz ticks.
    static constexpr double kPtsTicksLimit = 8589934592.0;  // 2^33

    // Who drives the program clock: its own 30 ms timer, started by the
    // first frame; the caller through Tick(); or the frames' media time: before
    // each frame, in the writing thread, the ticks due by its time, 30 ms of
    // media apart from the first frame.
    enum class ClockDrive { kOwnTimer, kCaller, kMediaTime };

    // Starts the clock's timer; false when it could not start (no thread).
    using TimerStart = bool (*)(PeriodicTimer& timer, std::chrono::milliseconds period,
                                PeriodicTimer::Callback tick);
    static bool StartTimer(PeriodicTimer& timer, std::chrono::milliseconds period,
                           PeriodicTimer::Callback tick) {
        return timer.Start(period, std::move(tick));
    }

    // `startTimer` lets a test stand in for the system's thread creation.
    explicit TsWriter(ClockDrive drive, TimerStart startTimer = &StartTimer)
        : timerStart(startTimer), clockDrive(drive) {}
    TsWriter(const TsWriter&) = delete;
    TsWriter& operator=(const TsWriter&) = delete;
    ~TsWriter();

    // The opening step of TsCreate. On failure every file it opened is closed.
    bool Open(const char* recordPath, const char* segmentTemplatePath, const char* playlist,
              const char* segmentUrl, const char* host, const char* fixedPlaylistPath,
              const char* fixedUrl, int resume);

    // Every call below fails at once (false, nothing done) when made from
    // inside this muxer's own callback: its thread holds the callback's lock.
    bool InsideOwnCallback() const {
        const std::thread::id self = std::this_thread::get_id();
        return deliveringThread.load(std::memory_order_acquire) == self ||
               segmentEventThread.load(std::memory_order_acquire) == self;
    }

    // Setters; false for a value outside its enumeration (nothing stored).
    bool SetVideoCodec(int codec);
    bool SetAudioCodec(int codec);
    bool EnableSummary() {
        if (InsideOwnCallback()) return false;
        summaryEnabled = true;
        return true;
    }
    // Changes who drives the clock; false (nothing changed) once the first
    // frame has started the clock.
    bool SetClockDrive(ClockDrive drive) EXCLUDES(stateLock);
    // False (nothing changed) when the duration's text can't fit the playlist.
    bool SetSegmentDuration(uint32_t durationMs) EXCLUDES(segmentLock);
    // False when the buffers can't be had, a callback is already installed or
    // the first frame has come (so the first block always carries the first
    // tables). Safe to race with the first frame: one of the two wins.
    bool InstallCallback(TsOutputCallback cb, void* user)
        EXCLUDES(stateLock, callbackLock);

    // Before the first frame: the segment output's mode (0 key frames, 1 the
    // tick's cut, see SegmentOutput::Mode); false for another value.
    bool SetSegmentMode(int mode) EXCLUDES(stateLock, segmentLock);
    // Before the first frame: the host's event for each finished segment
    // (null: none). Called on the clock's thread after the playlist that
    // lists the segment is in place, and from Finish for the last ones.
    bool InstallSegmentCallback(TsSegmentCallback cb, void* user)
        EXCLUDES(stateLock, segmentLock);

    // The write paths; false when a packet of an earlier call could not be
    // written to an output file, or the clock could not start on this first
    // frame (the muxer goes on working). Also false, with nothing written,
    // for a time that is not finite or whose PTS would fall outside 0 to
    // 2^33 ticks, and for a video frame whose callback block would not fit
    // 32 bits. Video calls must not overlap each other, nor audio calls
    // each other.
    bool WriteVideo(double time, const uint8_t* data, uint32_t size, int key, double timeShift)
        EXCLUDES(stateLock, segmentLock, callbackLock);
    bool WriteAudio(double time, const uint8_t* data, uint32_t size, double timeShift)
        EXCLUDES(stateLock, segmentLock, callbackLock);

    // The whole work of TsDestroy before the object is freed; false when the
    // recording file could not be completed. Not to be called from inside
    // the callback (see InsideOwnCallback).
    bool Finish() EXCLUDES(stateLock, segmentLock, callbackLock);

    // One tick of the clock standing for `periods` periods of 30 ms (more
    // than 1 after a stall). The timer's body; with ClockDrive::kCaller the
    // caller's, after the first frame.
    void Tick(uint32_t periods = 1) EXCLUDES(segmentLock, callbackLock);

    // ---- views of the parts (diagnostics and tests) --------------------
    // A stream's packetizer: read it from the thread that writes the stream,
    // or while no write runs.
    const PesPacketizer& VideoPes() const { return videoLane.pes; }
    const PesPacketizer& AudioPes() const { return audioLane.pes; }
    int VideoCodec() const { return videoCodec; }
    int AudioCodec() const { return audioCodec; }
    ProgramClock Clock() const EXCLUDES(segmentLock) {
        Hold<RecursiveLock> hold(segmentLock);
        return clock;
    }
    double StreamDuration() const EXCLUDES(segmentLock) {
        Hold<RecursiveLock> hold(segmentLock);
        return tables.StreamDuration();
    }
    // Runs `look(SegmentOutput&)` under the segment output's lock.
    template <typename Look>
    auto WithSegments(Look&& look) EXCLUDES(segmentLock) {
        Hold<RecursiveLock> hold(segmentLock);
        return look(segments);
    }
    // Runs `look(const CallbackDelivery&)` under the callback's lock.
    template <typename Look>
    auto WithDelivery(Look&& look) const EXCLUDES(callbackLock) {
        Hold<Lock> hold(callbackLock);
        return look(std::as_const(delivery));
    }

private:
    // What one stream's writing thread alone touches on every frame: on
    // cache lines of its own, so that the video thread, the audio thread and
    // the tick do not take the lines from one another.
    struct alignas(kLine) StreamLane {
        explicit StreamLane(PesPacketizer::Stream stream) : pes(stream) {}
        PesPacketizer pes;
        // The time base and this stream's shift, copied from the first-frame
        // state under stateLock once both are fixed; they never change after.
        bool timeReady = false;
        double timeOffset = 0.0;
        double timeShift = 0.0;
        // With the clock on media time: the first frame's time, from which
        // the ticks count.
        bool mediaClock = false;
        double mediaStart = 0.0;
        // The frame's packets on their way to the recording file.
        PacketBatch batch;
    };
    struct FrameOutputs;

    enum class FirstFrame { kReady, kClockFailed, kRefused };
    // Fixes the time base and the stream's shift on the stream's first frame
    // and checks the frame's time, `finalTime` receiving it. kRefused, with
    // nothing changed, for a time outside the PTS range; kClockFailed when
    // this frame started a clock whose timer could not start.
    FirstFrame TakeFirstFrameState(StreamLane& lane, bool video, double timeShiftArg, double time,
                                   double& finalTime) EXCLUDES(stateLock);
    // False when the clock's timer could not start.
    bool StartClock() REQUIRES(stateLock);
    void DrainAudioQueue() EXCLUDES(segmentLock, callbackLock);
    // With the clock on media time: the ticks due by a frame at `time`.
    void RunMediaTicks(const StreamLane& lane, double time)
        EXCLUDES(mediaClockLock, segmentLock, callbackLock);
    void WriteVideoPes(double seconds, const uint8_t* data, uint32_t size, int32_t key)
        EXCLUDES(segmentLock, callbackLock);
    void WriteAudioPes(double seconds, const uint8_t* data, uint32_t size)
        EXCLUDES(segmentLock, callbackLock);
    uint8_t* FrameBufferFor(CallbackDelivery::Stream stream, size_t packets) EXCLUDES(callbackLock);
    void DeliverFrame(CallbackDelivery::Stream stream, const uint8_t* frame, uint32_t fill)
        EXCLUDES(callbackLock);

    // Table and clock packets: written to every output. The tick and the
    // clock's start hold segmentLock for their whole packet work.
    void WritePat() REQUIRES(segmentLock);
    void WritePmt() REQUIRES(segmentLock);
    void WritePcr(double seconds) REQUIRES(segmentLock);
    void WriteSummary() REQUIRES(segmentLock);
    void EmitTablePacket(const uint8_t* packet) REQUIRES(segmentLock) EXCLUDES(callbackLock);

    void EmitTick(uint32_t periods) EXCLUDES(segmentLock, callbackLock);
    void FlushRecordingWhenDue(uint32_t periods);
    // Cuts the segment (opening the next at a key frame of video time
    // `nextStart`, or at the tick for kNoTime); in the key-frame mode the
    // new segment then begins with the last PAT and PMT repeated and a
    // clock packet.
    void CutSegment(int64_t nextStart = SegmentOutput::kNoTime) REQUIRES(segmentLock);
    // What a cut tick does in the key-frame mode: arm the cut, or cut now.
    void CutTickForKeyFrames() REQUIRES(segmentLock);
    // The first packet of a frame: in the key-frame mode a key frame opens
    // the armed (or due) segment before its packet goes in.
    void WriteFrameStart(const uint8_t* packet, bool video, int64_t pts, bool key)
        EXCLUDES(segmentLock);
    // Calls the host's segment event for each queued finished segment,
    // outside the locks.
    void DeliverSegmentEvents() EXCLUDES(segmentLock, callbackLock);
    void WriteToSegment(const uint8_t* packet) EXCLUDES(segmentLock);
    void WriteToSegmentHeld(const uint8_t* packet) REQUIRES(segmentLock);
    void CloseFiles() EXCLUDES(segmentLock);

    const TimerStart timerStart;

    // Lock order: stateLock, then mediaClockLock, then segmentLock, then
    // callbackLock.
    mutable Lock stateLock;
    // Keeps the media-time ticks of the video and the audio thread from
    // overlapping.
    mutable Lock mediaClockLock ACQUIRED_AFTER(stateLock);
    // Recursive by contract (a tick's packet writers may take it again); the
    // code here takes it once per path.
    mutable RecursiveLock segmentLock ACQUIRED_AFTER(mediaClockLock);
    mutable Lock callbackLock ACQUIRED_AFTER(segmentLock);

    // ---- first-frame state ------------------------------------------
    ClockDrive clockDrive GUARDED_BY(stateLock);
    bool clockStarted GUARDED_BY(stateLock) = false;
    double mediaStart GUARDED_BY(stateLock) = 0.0;
    bool videoShiftPending GUARDED_BY(stateLock) = true;
    bool audioShiftPending GUARDED_BY(stateLock) = true;
    double timeOffset GUARDED_BY(stateLock) = 0.0;
    bool timeBaseSet GUARDED_BY(stateLock) = false;
    double videoTimeShift GUARDED_BY(stateLock) = 0.0;
    double audioTimeShift GUARDED_BY(stateLock) = 0.0;

    // ---- the parts ------------------------------------------------------
    // Written by the tick (and, before the timer exists, the clock's start).
    alignas(kLine) ProgramClock clock GUARDED_BY(segmentLock);
    ProgramTables tables GUARDED_BY(segmentLock);
    SegmentOutput segments GUARDED_BY(segmentLock);
    // The latest PAT and PMT as written, repeated at the start of a segment.
    uint8_t lastPat[kPacketSize] GUARDED_BY(segmentLock) = {};
    uint8_t lastPmt[kPacketSize] GUARDED_BY(segmentLock) = {};
    bool tablesWritten GUARDED_BY(segmentLock) = false;
    // Key-frame mode: a cut tick armed the cut; a cut came since the last
    // cut tick.
    bool cutArmed GUARDED_BY(segmentLock) = false;
    bool cutSinceCutTick GUARDED_BY(segmentLock) = false;
    TsSegmentCallback segmentCallback GUARDED_BY(segmentLock) = nullptr;
    void* segmentUser GUARDED_BY(segmentLock) = nullptr;
    CallbackDelivery delivery GUARDED_BY(callbackLock);
    // Open and Finish set and close the file while no write runs; packets go
    // to it from any thread (see RecordingOutput::Write).
    RecordingOutput recording;
    StreamLane videoLane{PesPacketizer::Stream::kVideo};
    StreamLane audioLane{PesPacketizer::Stream::kAudio};
    // Only the audio writing thread and Finish touch it.
    std::deque<AudioFrame> audioQueue;
    PeriodicTimer clockTimer;
    // The recording is flushed every 33 periods (0.99 s) of the clock. Only
    // the tick touches the count (ticks don't overlap).
    static constexpr uint32_t kFlushPeriods = 33;
    uint32_t periodsSinceFlush = 0;
    // Media-time ticks run so far, not counting the clock's start.
    uint64_t mediaTicks GUARDED_BY(mediaClockLock) = 0;

    // ---- read without a lock, hence atomics ---------------------------
    // Set by the host before the first frame, read by the tick and the
    // video thread.
    std::atomic<int> videoCodec{CODECTYPE_H264};
    std::atomic<int> audioCodec{AUDIOCODECTYPE_AAC};
    std::atomic<bool> summaryEnabled{false};
    // True once a callback is active: lets frames skip callbackLock when
    // none is installed (checked again under the lock). Goes false to true.
    alignas(kLine) std::atomic<bool> callbackActive{false};
    // True while packets may reach a segment file: lets the packet writers
    // skip segmentLock once the segment output has ended or never existed.
    // Only ever goes from true to false after Open.
    std::atomic<bool> segmentActive{false};
    // The thread inside the callback while a frame is delivered (under
    // callbackLock); no thread otherwise.
    std::atomic<std::thread::id> deliveringThread{};
    // The thread inside the segment event; no thread otherwise.
    std::atomic<std::thread::id> segmentEventThread{};
    // Set by the video thread, read by the tick: a key frame has come, a
    // video frame came since the last cut tick.
    std::atomic<bool> keySeen{false};
    std::atomic<bool> videoSinceCutTick{false};
    // Whether a segment event is installed (fixed before the first frame).
    std::atomic<bool> segmentEventsOn{false};
};

}  // namespace ts188

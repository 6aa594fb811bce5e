#include "mux/ts_writer.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "mux/ts_packet.h"
#include "platform/local_address.h"

namespace ts188 {

namespace {
constexpr std::chrono::milliseconds kTickPeriod{ProgramClock::kPeriodMs};
// A key frame this close to the duration (90 kHz ticks, 5 ms) counts as at
// it: frame times in seconds lose a tick or so to rounding.
constexpr int64_t kKeyCutTolerance = 450;
using Stream = CallbackDelivery::Stream;
}  // namespace

TsWriter::~TsWriter() {
    // Finish() normally ran; this only guards a writer dropped without it.
    clockTimer.Stop();
    CloseFiles();
}

bool TsWriter::Open(const char* recordPath, const char* segmentTemplatePath, const char* playlist,
                    const char* segmentUrl, const char* host, const char* fixedPlaylistPath,
                    const char* fixedUrl, int resume) {
    const bool rolling = segmentTemplatePath && playlist && segmentUrl;
    const bool fixed = fixedPlaylistPath && fixedUrl;
    std::string hostText;
    if (rolling || fixed) hostText = (host && *host) ? host : FindLocalAddress();
    // Texts that can't fit their buffers fail the creation before any file
    // is created.
    if (rolling && !SegmentTextsFit(segmentTemplatePath, playlist, segmentUrl, hostText.c_str()))
        return false;
    if (fixed && !FixedTextsFit(fixedPlaylistPath, fixedUrl, hostText.c_str())) return false;

    if (recordPath && !recording.Open(recordPath)) return false;
    if (rolling) {
        Hold<RecursiveLock> hold(segmentLock);
        const bool opened =
            segments.Open(segmentTemplatePath, playlist, segmentUrl, hostText.c_str(), resume);
        segmentActive = segments.TakesPackets();
        if (!opened) {
            segments.Close();
            segmentActive = false;
            recording.Close();
            return false;
        }
    }
    if (fixed && !WriteFixedPlaylist(fixedPlaylistPath, fixedUrl, hostText.c_str())) {
        CloseFiles();
        return false;
    }
    return true;
}

void TsWriter::CloseFiles() {
    recording.Close();
    Hold<RecursiveLock> hold(segmentLock);
    segments.Close();
    segmentActive = false;
}

// The codec arrives as a plain int and is compared as one: it is never held
// in an enumeration variable outside the enumerators.
bool TsWriter::SetVideoCodec(int codec) {
    if (InsideOwnCallback()) return false;
    if (codec < CODECTYPE_MPEG2 || codec > CODECTYPE_HEVC) return false;
    videoCodec = codec;
    return true;
}

bool TsWriter::SetClockDrive(ClockDrive drive) {
    if (InsideOwnCallback()) return false;
    Hold<Lock> hold(stateLock);
    if (clockStarted) return false;
    clockDrive = drive;
    return true;
}

bool TsWriter::SetAudioCodec(int codec) {
    if (InsideOwnCallback()) return false;
    if (codec < AUDIOCODECTYPE_MPEG || codec > AUDIOCODECTYPE_AAC) return false;
    audioCodec = codec;
    return true;
}

bool TsWriter::SetSegmentDuration(uint32_t durationMs) {
    if (InsideOwnCallback()) return false;
    Hold<RecursiveLock> hold(segmentLock);
    const uint32_t seconds = durationMs / 1000;
    if (seconds >= 1 && !segments.SetDurationTexts(seconds)) return false;
    clock.SetSegmentDuration(durationMs);
    segments.SetConfiguredDuration(durationMs);
    if (seconds == 0 && segments.CanCut()) {
        if (!segments.SwitchToSingleFile()) recording.NoteFailure();
        if (!segments.TakesPackets()) segmentActive = false;
    }
    return true;
}

bool TsWriter::SetSegmentMode(int mode) {
    if (InsideOwnCallback()) return false;
    if (mode != 0 && mode != 1) return false;
    Hold<Lock> state(stateLock);
    if (clockStarted) return false;
    Hold<RecursiveLock> hold(segmentLock);
    segments.SetMode(mode == 0 ? SegmentOutput::Mode::kKeyFrames : SegmentOutput::Mode::kTicks);
    return true;
}

bool TsWriter::InstallSegmentCallback(TsSegmentCallback cb, void* user) {
    if (InsideOwnCallback()) return false;
    Hold<Lock> state(stateLock);
    if (clockStarted) return false;
    Hold<RecursiveLock> hold(segmentLock);
    segmentCallback = cb;
    segmentUser = user;
    segments.SetEventsWanted(cb != nullptr);
    segmentEventsOn = cb != nullptr;
    return true;
}

bool TsWriter::InstallCallback(TsOutputCallback cb, void* user) {
    if (InsideOwnCallback()) return false;
    {
        Hold<Lock> hold(stateLock);
        if (clockStarted) return false;  // the first frame has come
    }
    {
        Hold<Lock> hold(callbackLock);
        if (delivery.Installed()) return false;  // installed once only
    }
    // Allocated outside the locks.
    CallbackDelivery::Buffers buffers;
    if (!buffers.Allocate()) return false;
    // Under stateLock, so that a first frame running now either comes after
    // the install (its tables go to the callback) or before it (refused).
    Hold<Lock> state(stateLock);
    if (clockStarted) return false;
    Hold<Lock> hold(callbackLock);
    if (!delivery.Install(cb, user, buffers)) return false;
    callbackActive.store(delivery.Active(), std::memory_order_release);
    return true;
}

// ---- the write paths ---------------------------------------------------

namespace {
// Whether a frame's final time gives a PTS in 0 .. 2^33 - 1 ticks. NaN fails
// both comparisons.
bool PtsInRange(double seconds) {
    const double ticks = seconds * 90000.0;
    return ticks >= 0.0 && ticks < TsWriter::kPtsTicksLimit;
}
}  // namespace

TsWriter::FirstFrame TsWriter::TakeFirstFrameState(StreamLane& lane, bool video,
                                                   double timeShiftArg, double time,
                                                   double& finalTime) {
    // Once the time base is fixed and this stream's shift taken, the work
    // under stateLock can change nothing: the stream's own copies serve, and
    // the two write paths don't contend for the lock on every frame.
    if (lane.timeReady) {
        finalTime = (time + lane.timeOffset) + lane.timeShift;
        return PtsInRange(finalTime) ? FirstFrame::kReady : FirstFrame::kRefused;
    }
    Hold<Lock> hold(stateLock);
    bool& shiftPending = video ? videoShiftPending : audioShiftPending;
    double& shift = video ? videoTimeShift : audioTimeShift;
    // The frame is checked with the values it would fix before any is
    // fixed: a refused first frame leaves the muxer as it was.
    const double offset = timeBaseSet ? timeOffset : 0.09 - time;
    const double streamShift = shiftPending ? timeShiftArg : shift;
    finalTime = (time + offset) + streamShift;
    if (!PtsInRange(finalTime)) return FirstFrame::kRefused;
    if (shiftPending) {
        shiftPending = false;
        shift = timeShiftArg;
    }
    bool clockFailed = false;
    if (!clockStarted) clockFailed = !StartClock();
    if (!timeBaseSet) {
        timeBaseSet = true;
        timeOffset = offset;
        mediaStart = time;
    }
    lane.timeOffset = timeOffset;
    lane.timeShift = shift;
    lane.mediaClock = clockDrive == ClockDrive::kMediaTime;
    lane.mediaStart = mediaStart;
    lane.timeReady = true;
    return clockFailed ? FirstFrame::kClockFailed : FirstFrame::kReady;
}

bool TsWriter::StartClock() {
    {
        Hold<RecursiveLock> hold(segmentLock);
        WritePat();
        WritePmt();
        WritePcr(0.0);
    }
    clockStarted = true;
    if (clockDrive != ClockDrive::kOwnTimer) return true;
    // Without a timer the muxer goes on writing frames, but no further
    // tables, clock packets or cuts follow: the first frame says so.
    return timerStart(clockTimer, kTickPeriod, [this](uint32_t periods) { Tick(periods); });
}

bool TsWriter::WriteVideo(double time, const uint8_t* data, uint32_t size, int key,
                          double timeShift) {
    if (InsideOwnCallback()) return false;
    // The callback's size is 32 bits wide (unsigned long on Windows): a frame
    // whose packets could pass that is refused before anything is written.
    if (callbackActive.load(std::memory_order_acquire) &&
        MaxPacketsForFrame(size) * kPacketSize > std::numeric_limits<uint32_t>::max())
        return false;
    if (!std::isfinite(time) || !std::isfinite(timeShift)) return false;
    double frameTime = 0.0;
    const FirstFrame first = TakeFirstFrameState(videoLane, true, timeShift, time, frameTime);
    if (first == FirstFrame::kRefused) return false;
    if (videoLane.mediaClock) RunMediaTicks(videoLane, time);
    WriteVideoPes(frameTime, data, size, key);
    return !recording.TakeWriteFailure() && first == FirstFrame::kReady;
}

bool TsWriter::WriteAudio(double time, const uint8_t* data, uint32_t size, double timeShift) {
    if (InsideOwnCallback()) return false;
    if (size > kMaxAudioFrame) return false;
    if (!std::isfinite(time) || !std::isfinite(timeShift)) return false;
    AudioFrame frame;
    frame.size = size;
    frame.data.reset(new (std::nothrow) uint8_t[size > 0 ? size : 1]);
    if (!frame.data) return false;
    const FirstFrame first = TakeFirstFrameState(audioLane, false, timeShift, time, frame.time);
    if (first == FirstFrame::kRefused) return false;
    if (size > 0) std::memcpy(frame.data.get(), data, size);
    if (audioLane.mediaClock) RunMediaTicks(audioLane, time);
    audioQueue.push_back(std::move(frame));
    DrainAudioQueue();
    return !recording.TakeWriteFailure() && first == FirstFrame::kReady;
}

// A tick that falls due together with a frame runs first; the margin keeps a
// sum of frame durations that lands on a tick there. A frame whose time goes
// back runs none.
void TsWriter::RunMediaTicks(const StreamLane& lane, double time) {
    constexpr double kTickSeconds = ProgramClock::kPeriodMs / 1000.0;
    const double due = (time - lane.mediaStart) / kTickSeconds + 1e-9;
    if (!(due >= 1.0)) return;
    Hold<Lock> hold(mediaClockLock);
    while (static_cast<double>(mediaTicks + 1) <= due) {
        Tick();
        ++mediaTicks;
    }
}

void TsWriter::DrainAudioQueue() {
    while (!audioQueue.empty()) {
        AudioFrame& front = audioQueue.front();
        WriteAudioPes(front.time, front.data.get(), front.size);
        audioQueue.pop_front();
    }
}

// Where each packet of one frame goes: the recording (one write per frame),
// the callback's frame buffer when there is one, the current segment file.
struct TsWriter::FrameOutputs {
    TsWriter& writer;
    PacketBatch& batch;
    uint8_t* frameBuffer;  // null: no callback copy
    bool video;
    int64_t pts;
    bool key;
    uint32_t fill = 0;
    bool first = true;

    void operator()(const uint8_t* packet) {
        writer.recording.Add(batch, packet);
        if (frameBuffer) {
            std::memcpy(frameBuffer + fill, packet, kPacketSize);
            fill += kPacketSize;
        }
        if (first) {
            first = false;
            writer.WriteFrameStart(packet, video, pts, key);
        } else {
            writer.WriteToSegment(packet);
        }
    }

    void End(Stream stream) {
        writer.recording.Flush(batch);
        if (frameBuffer) writer.DeliverFrame(stream, frameBuffer, fill);
    }
};

uint8_t* TsWriter::FrameBufferFor(Stream stream, size_t packets) {
    if (!callbackActive.load(std::memory_order_acquire)) return nullptr;
    Hold<Lock> hold(callbackLock);
    bool noMemory = false;
    uint8_t* buffer = delivery.FrameBuffer(stream, packets, noMemory);
    if (noMemory) recording.NoteFailure();  // no memory for the callback copy
    return buffer;
}

void TsWriter::DeliverFrame(Stream stream, const uint8_t* frame, uint32_t fill) {
    Hold<Lock> hold(callbackLock);
    // Calls on this muxer from inside the callback see their own thread here
    // and fail at once instead of waiting for callbackLock.
    deliveringThread.store(std::this_thread::get_id(), std::memory_order_release);
    delivery.DeliverFrame(stream, frame, fill);
    deliveringThread.store(std::thread::id(), std::memory_order_release);
}

void TsWriter::WriteVideoPes(double seconds, const uint8_t* data, uint32_t size, int32_t key) {
    const bool h264 = videoCodec == CODECTYPE_H264;
    videoSinceCutTick.store(true, std::memory_order_relaxed);
    FrameOutputs out{*this, videoLane.batch,
                     FrameBufferFor(Stream::kVideo, MaxPacketsForFrame(size)),
                     true, To90kHz(seconds), key != 0};
    videoLane.pes.PacketizeVideo(seconds, data, size, key, h264, out);
    out.End(Stream::kVideo);
}

void TsWriter::WriteAudioPes(double seconds, const uint8_t* data, uint32_t size) {
    FrameOutputs out{*this, audioLane.batch,
                     FrameBufferFor(Stream::kAudio, MaxPacketsForFrame(size)),
                     false, To90kHz(seconds), false};
    audioLane.pes.PacketizeAudio(seconds, data, size, out);
    out.End(Stream::kAudio);
}

// ---- the clock -----------------------------------------------------------

void TsWriter::Tick(uint32_t periods) {
    EmitTick(periods);
    FlushRecordingWhenDue(periods);
    if (segmentEventsOn.load(std::memory_order_acquire)) DeliverSegmentEvents();
}

// Every 30 ms: a clock packet, with the program tables every third tick, or
// the cut of the segment when its duration has run out.
void TsWriter::EmitTick(uint32_t periods) {
    Hold<RecursiveLock> hold(segmentLock);
    const ProgramClock::TickWork work = clock.Advance(periods);
    if (work.cut && segments.CanCut()) {
        if (segments.GetMode() == SegmentOutput::Mode::kTicks) {
            CutSegment();
        } else {
            CutTickForKeyFrames();
        }
    }
    if (!work.emit) return;  // a cut tick emits nothing
    if (work.tables) {
        WritePat();
        WritePmt();
    }
    WritePcr(work.pcrSeconds);
}

// About once a second, outside segmentLock: the flush waits only for the
// stream's own lock, never for a cut or a segment write.
void TsWriter::FlushRecordingWhenDue(uint32_t periods) {
    periodsSinceFlush += periods;
    if (periodsSinceFlush < kFlushPeriods) return;
    periodsSinceFlush = 0;
    recording.FlushToDisk();
}

// ---- table and clock packets ------------------------------------------

void TsWriter::WritePat() {
    tables.NextPat(lastPat);
    EmitTablePacket(lastPat);
}

void TsWriter::WritePmt() {
    tables.NextPmt(videoCodec, audioCodec, summaryEnabled, lastPmt);
    tablesWritten = true;
    EmitTablePacket(lastPmt);
}

void TsWriter::WritePcr(double seconds) {
    uint8_t packet[kPacketSize];
    BuildPcr(seconds, packet);
    EmitTablePacket(packet);
}

void TsWriter::WriteSummary() {
    uint8_t packet[kPacketSize];
    tables.Summary(videoLane.pes.Span(), audioLane.pes.Span(), videoLane.pes.FrameCount(),
                   audioLane.pes.FrameCount(), packet);
    recording.Write(packet);  // the recording only
}

void TsWriter::EmitTablePacket(const uint8_t* packet) {
    recording.Write(packet);
    if (callbackActive.load(std::memory_order_acquire)) {
        Hold<Lock> hold(callbackLock);
        // Out of memory: this packet misses the callback.
        if (!delivery.AppendPending(packet)) recording.NoteFailure();
    }
    WriteToSegmentHeld(packet);
}

// ---- segment output -------------------------------------------------------

void TsWriter::CutSegment(int64_t nextStart) {
    // A failure of the segment output is reported like any failed write; the
    // segment output tries again at the next cut.
    if (!segments.Cut(nextStart)) recording.NoteFailure();
    if (segments.GetMode() != SegmentOutput::Mode::kKeyFrames || !tablesWritten) return;
    // Into the new segment only: a player that joins here finds the tables
    // and the clock at once. The tables repeat the latest packets byte for
    // byte (a duplicate packet, so a player reading on from the segment
    // before sees no continuity error); the clock packet has no payload
    // and so no counter to keep.
    uint8_t pcr[kPacketSize];
    BuildPcr(clock.ClockSeconds(), pcr);
    WriteToSegmentHeld(lastPat);
    WriteToSegmentHeld(lastPmt);
    WriteToSegmentHeld(pcr);
}

// A cut tick in the key-frame mode. Without video lately, or before the
// first key frame, the cut is made now as in the tick mode. Otherwise the
// tick arms the cut for the next key frame, unless a key frame already cut
// since the last cut tick (the segment it opened is young); a cut armed by
// the previous cut tick and still waiting means a group of pictures longer
// than the duration: the cut is made now, without a key frame.
void TsWriter::CutTickForKeyFrames() {
    const bool videoLately = videoSinceCutTick.exchange(false, std::memory_order_relaxed);
    const bool cutRecently = cutSinceCutTick;
    cutSinceCutTick = false;
    if (!keySeen.load(std::memory_order_relaxed) || !videoLately || cutArmed) {
        cutArmed = false;
        CutSegment();
    } else if (!cutRecently) {
        cutArmed = true;
    }
}

void TsWriter::WriteFrameStart(const uint8_t* packet, bool video, int64_t pts, bool key) {
    if (video && key) keySeen.store(true, std::memory_order_relaxed);
    if (!segmentActive.load(std::memory_order_acquire)) return;
    Hold<RecursiveLock> hold(segmentLock);
    if (video && key && segments.CanCut() &&
        segments.GetMode() == SegmentOutput::Mode::kKeyFrames) {
        // A key frame also opens a segment that already holds the duration's
        // video: the tick's period (34 ticks for 1 s) would otherwise drift
        // past the key frames and leave one segment of two groups now and then.
        const int64_t due = int64_t{clock.SegmentDurationMs()} * 90 - kKeyCutTolerance;
        const int64_t held = segments.VideoTimeTo(pts);
        if (cutArmed || (held != SegmentOutput::kNoTime && held >= due)) {
            cutArmed = false;
            cutSinceCutTick = true;
            CutSegment(pts);
        }
    }
    segments.NoteFrameStart(video, pts, video && key);
    WriteToSegmentHeld(packet);
}

void TsWriter::DeliverSegmentEvents() {
    SegmentOutput::Event taken[SegmentOutput::kEventQueue];
    size_t count = 0;
    TsSegmentCallback cb = nullptr;
    void* user = nullptr;
    const char* playlist = nullptr;
    {
        Hold<RecursiveLock> hold(segmentLock);
        cb = segmentCallback;
        user = segmentUser;
        playlist = segments.PlaylistPath();
        if (cb) count = segments.TakeEvents(taken, SegmentOutput::kEventQueue);
    }
    if (count == 0) return;
    // Calls on this muxer from inside the event fail at once (a TsDestroy
    // there would wait for this very tick).
    segmentEventThread.store(std::this_thread::get_id(), std::memory_order_release);
    for (size_t i = 0; i < count; ++i) {
        const SegmentOutput::Event& e = taken[i];
        try {
            cb(e.number, e.path, e.seconds, e.startsWithKey ? 1 : 0, e.last ? 1 : 0, playlist, user);
        } catch (...) {
            // A host's exception stops at our thread.
        }
    }
    segmentEventThread.store(std::thread::id(), std::memory_order_release);
}

void TsWriter::WriteToSegment(const uint8_t* packet) {
    if (!segmentActive.load(std::memory_order_acquire)) return;
    Hold<RecursiveLock> hold(segmentLock);
    WriteToSegmentHeld(packet);
}

void TsWriter::WriteToSegmentHeld(const uint8_t* packet) {
    if (!segments.Write(packet)) recording.NoteFailure();
}

// ---- the end ----------------------------------------------------------------

bool TsWriter::Finish() {
    DrainAudioQueue();
    clockTimer.Stop();  // waits for a running tick; harmless when none ran
    bool recordOk = true;
    {
        Hold<RecursiveLock> segmentHold(segmentLock);
        if (summaryEnabled) WriteSummary();
        if (!segments.EndStream()) recording.NoteFailure();
        Hold<Lock> callbackHold(callbackLock);
        recordOk = !recording.TakeWriteFailure();
        recordOk = recording.Close() && recordOk;
        segments.Close();
        segmentActive = false;
        delivery.Release();
        // Empty, not swapped with a new queue: that would allocate, and a
        // complete recording must not be reported as failed for want of memory.
        audioQueue.clear();
    }
    // The events still queued, the last segment's among them, on this thread.
    if (segmentEventsOn.load(std::memory_order_acquire)) DeliverSegmentEvents();
    return recordOk;
}

}  // namespace ts188

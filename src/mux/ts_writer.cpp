#include "mux/ts_writer.h"

#include <cstring>
#include <string>

#include "mux/ts_packet.h"
#include "platform/local_address.h"

namespace ts188 {

namespace {
constexpr std::chrono::milliseconds kTickPeriod{30};
}  // namespace

std::FILE* TsWriter::OpenPacketFile(const char* path, ByteBuffer& streamBuffer, size_t size) {
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return nullptr;
    // The buffer is ours: the C library ignores a size given without one.
    // It outlives the stream (released after the files are closed) and is
    // reused by the next file of the same output.
    if (streamBuffer || streamBuffer.Allocate(size)) {
        std::setvbuf(f, reinterpret_cast<char*>(streamBuffer.data()), _IOFBF, streamBuffer.size());
    }
    return f;
}

TsWriter::~TsWriter() {
    // Finish() normally ran; this only guards a writer dropped without it.
    clockTimer.Stop();
    CloseFiles();
}

bool TsWriter::Open(const char* recordPath, const char* segmentTemplatePath, const char* playlist,
                    const char* segmentUrl, const char* host, const char* fixedPlaylistPath,
                    const char* fixedUrl, int resume) {
    const bool segments = segmentTemplatePath && playlist && segmentUrl;
    const bool fixed = fixedPlaylistPath && fixedUrl;
    std::string hostText;
    if (segments || fixed) hostText = (host && *host) ? host : FindLocalAddress();
    // Texts that can't fit their buffers fail the creation before any file
    // is created.
    if (segments && !SegmentTextsFit(segmentTemplatePath, playlist, segmentUrl, hostText.c_str()))
        return false;
    if (fixed && !FixedTextsFit(fixedPlaylistPath, fixedUrl, hostText.c_str())) return false;

    if (recordPath) {
        recordFile = OpenPacketFile(recordPath, recordStreamBuffer, kRecordStreamBuffer);
        if (!recordFile) return false;
    }
    if (segments &&
        !OpenSegmentOutput(segmentTemplatePath, playlist, segmentUrl, hostText.c_str(), resume)) {
        CloseFiles();
        return false;
    }
    if (fixed && !WriteFixedPlaylist(fixedPlaylistPath, fixedUrl, hostText.c_str())) {
        CloseFiles();
        return false;
    }
    FillCrcTable(crcTable);
    return true;
}

void TsWriter::CloseFiles() {
    for (std::FILE** f : {&recordFile, &segmentFile, &playlistFile}) {
        if (*f) std::fclose(*f);
        *f = nullptr;
    }
}

bool TsWriter::SetVideoCodec(int codec) {
    if (codec < CODECTYPE_MPEG2 || codec > CODECTYPE_HEVC) return false;
    videoCodec = codec;
    return true;
}

bool TsWriter::SetAudioCodec(int codec) {
    if (codec < AUDIOCODECTYPE_MPEG || codec > AUDIOCODECTYPE_AAC) return false;
    audioCodec = codec;
    return true;
}

void TsWriter::TakeFirstFrameState(bool& shiftPending, double& shift, double timeShiftArg,
                                   double time) {
    // Once the time base is fixed and this stream's shift taken, the work
    // under stateLock can change nothing: skip the lock the two write paths
    // would otherwise contend for on every frame.
    if (!shiftPending && firstFrameDone.load(std::memory_order_acquire)) return;
    Hold<Lock> hold(stateLock);
    if (shiftPending) {
        shiftPending = false;
        shift = timeShiftArg;
    }
    if (!clockStarted) StartClock();
    if (!timeBaseSet) {
        timeBaseSet = true;
        timeOffset = 0.09 - time;
    }
    firstFrameDone.store(true, std::memory_order_release);
}

bool TsWriter::WriteVideo(double time, const uint8_t* data, uint32_t size, int key,
                          double timeShift) {
    TakeFirstFrameState(videoShiftPending, videoTimeShift, timeShift, time);
    const double frameTime = (time + timeOffset) + videoTimeShift;
    WriteVideoPes(frameTime, data, size, key);
    return !TakeWriteFailure();
}

bool TsWriter::WriteAudio(double time, const uint8_t* data, uint32_t size, double timeShift) {
    if (size > kMaxAudioFrame) return false;
    TakeFirstFrameState(audioShiftPending, audioTimeShift, timeShift, time);
    AudioFrame frame;
    frame.size = size;
    frame.time = (time + timeOffset) + audioTimeShift;
    frame.data.reset(new (std::nothrow) uint8_t[size > 0 ? size : 1]);
    if (!frame.data) return false;
    if (size > 0) std::memcpy(frame.data.get(), data, size);
    audioQueue.push_back(std::move(frame));
    DrainAudioQueue();
    return !TakeWriteFailure();
}

void TsWriter::DrainAudioQueue() {
    while (!audioQueue.empty()) {
        AudioFrame& front = audioQueue.front();
        WriteAudioPes(front.time, front.data.get(), front.size);
        audioQueue.pop_front();
    }
}

void TsWriter::StartClock() {
    WritePat();
    WritePmt();
    WritePcr(0.0);
    clockStarted = true;
    // A timer that can't be started leaves the muxer writing frames without
    // further tables, clock packets or cuts; nothing is reported.
    if (timerEnabled) clockTimer.Start(kTickPeriod, [this](uint32_t periods) { Tick(periods); });
}

bool TsWriter::Finish() {
    DrainAudioQueue();
    if (clockStarted) clockTimer.Stop();
    if (summaryEnabled) WriteSummary();
    callbackLock.lock();
    bool recordOk = !TakeWriteFailure();
    if (recordFile) recordOk = (std::fclose(recordFile) == 0) && recordOk;
    recordFile = nullptr;
    if (segmentFile) std::fclose(segmentFile);
    segmentFile = nullptr;
    if (playlistFile) std::fclose(playlistFile);
    playlistFile = nullptr;
    videoPacketBuffer.Release();
    audioPacketBuffer.Release();
    pendingTables.Release();
    videoDeliveryBuffer.Release();
    audioDeliveryBuffer.Release();
    callbackLock.unlock();
    std::deque<AudioFrame>().swap(audioQueue);
    return recordOk;
}

void TsWriter::WritePacketTo(std::FILE* file, const uint8_t* packet) {
    if (std::fwrite(packet, 1, kPacketSize, file) != kPacketSize) writeFailed = true;
}

void TsWriter::WriteToSegment(const uint8_t* packet) {
    if (!segmentActive.load(std::memory_order_acquire)) return;
    Hold<RecursiveLock> hold(segmentLock);
    if (segmentFile) WritePacketTo(segmentFile, packet);
}

}  // namespace ts188

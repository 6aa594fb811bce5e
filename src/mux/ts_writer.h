// One live muxer: frames in, transport packets out to a recording file, the
// current segment file and the host's callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>

#include "mux/byte_buffer.h"
#include "mux/crc32_mpeg.h"
#include "mux/packet_batch.h"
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

// Whether the texts of a segment output / a one-entry playlist built from
// these arguments fit their 256-byte buffers (a template needs 3 characters).
bool SegmentTextsFit(const char* segmentTemplatePath, const char* playlist, const char* segmentUrl,
                     const char* hostText);
bool FixedTextsFit(const char* fixedPlaylistPath, const char* fixedUrl, const char* hostText);

class TsWriter {
public:
    // Texts of the segment output live in buffers of this size (255 bytes of
    // content and the terminating zero).
    static constexpr size_t kTextSize = 256;
    static constexpr uint32_t kMaxAudioFrame = 65527;  // PES_packet_length = size + 8 fits 16 bits
    static constexpr size_t kLine = 64;  // cache line

    TsWriter() = default;
    TsWriter(const TsWriter&) = delete;
    TsWriter& operator=(const TsWriter&) = delete;
    ~TsWriter();

    // The opening step of TsCreate. On failure every file it opened is closed.
    bool Open(const char* recordPath, const char* segmentTemplatePath, const char* playlist,
              const char* segmentUrl, const char* host, const char* fixedPlaylistPath,
              const char* fixedUrl, int resume);

    // Setters; false for a value outside its enumeration (nothing stored).
    bool SetVideoCodec(int codec);
    bool SetAudioCodec(int codec);
    void EnableSummary() { summaryEnabled = true; }
    // False (nothing changed) when the duration's text can't fit the playlist.
    bool SetSegmentDuration(uint32_t durationMs);
    // False when the buffers can't be had or a callback is already installed.
    bool InstallCallback(TsOutputCallback cb, void* user);

    // The write paths; false when a packet of an earlier call could not be
    // written to an output file (the muxer goes on working).
    bool WriteVideo(double time, const uint8_t* data, uint32_t size, int key, double timeShift);
    bool WriteAudio(double time, const uint8_t* data, uint32_t size, double timeShift);

    // The whole work of TsDestroy before the object is freed; false when the
    // recording file could not be completed.
    bool Finish();

    // Body of the periodic clock timer.
    void Tick(uint32_t periods = 1);

    // Off in tests that drive Tick() themselves; set before the first frame.
    bool timerEnabled = true;

    // ---- members -------------------------------------------------------
    Lock stateLock;
    std::FILE* segmentFile = nullptr;
    double clockSeconds = 0.0;
    uint32_t segmentElapsedMs = 0;
    uint32_t tickCount = 0;
    std::atomic<uint32_t> segmentDurationMs{3000};
    RecursiveLock segmentLock;
    std::FILE* recordFile = nullptr;
    bool clockStarted = false;
    bool videoShiftPending = true;
    bool audioShiftPending = true;
    // Members that the video thread, the audio thread and the tick write on
    // every packet or frame sit on cache lines of their own (kLine), so that
    // the threads do not take the lines from one another.
    alignas(kLine) int32_t videoCc = 0;
    alignas(kLine) int32_t audioCc = 0;
    alignas(kLine) int32_t patCc = 0;
    int32_t pmtCc = 0;
    double timeOffset = 0.0;
    bool timeBaseSet = false;
    CrcTable crcTable{};
    std::deque<AudioFrame> audioQueue;
    PeriodicTimer clockTimer;
    uint32_t segmentNumber = 0;
    uint32_t firstSegmentNumber = 0;
    bool firstCutPending = true;
    char segmentTemplate[kTextSize] = {};
    char segmentPath[kTextSize] = {};
    uint32_t segmentStemLength = 0;
    char playlistPath[kTextSize] = {};
    std::FILE* playlistFile = nullptr;
    char singleFileHeader[kTextSize] = {};
    char singleFileEntry[kTextSize] = {};
    char playlistHeader[kTextSize] = {};
    char entryPrefix[kTextSize] = {};
    uint32_t entryPrefixLength = 0;
    // Where the media sequence number starts in the rolling playlist on disk:
    // byte 56 for target durations of one digit.
    uint32_t sequenceOffset = 56;
    double videoTimeShift = 0.0;
    double audioTimeShift = 0.0;
    std::atomic<int> videoCodec{CODECTYPE_H264};
    std::atomic<int> audioCodec{AUDIOCODECTYPE_AAC};
    TsOutputCallback callback = nullptr;
    ByteBuffer videoPacketBuffer;
    ByteBuffer audioPacketBuffer;
    ByteBuffer videoDeliveryBuffer;
    ByteBuffer audioDeliveryBuffer;
    ByteBuffer pendingTables;
    uint32_t pendingLength = 0;
    void* callbackUser = nullptr;
    Lock callbackLock;
    uint32_t pendingCapacity = 0;
    std::atomic<bool> summaryEnabled{false};
    alignas(kLine) bool videoStartPending = true;
    alignas(kLine) bool audioStartPending = true;
    alignas(kLine) double videoStartTime = 0.0;
    double videoEndTime = 0.0;
    alignas(kLine) double audioStartTime = 0.0;
    double audioEndTime = 0.0;
    alignas(kLine) double streamDuration = 0.0;
    alignas(kLine) int32_t videoFrameCount = 0;
    alignas(kLine) int32_t audioFrameCount = 0;

    // stdio buffers of the packet files: large, since packets go out 188
    // bytes at a time.
    static constexpr size_t kRecordStreamBuffer = 1 << 20;
    static constexpr size_t kSegmentStreamBuffer = 1 << 18;
    ByteBuffer recordStreamBuffer;
    ByteBuffer segmentStreamBuffer;

    // Set (under stateLock) once the clock runs and the time base is fixed.
    std::atomic<bool> firstFrameDone{false};

    // Each stream's packets on their way to the recording file.
    PacketBatch videoBatch;
    PacketBatch audioBatch;
    // True while a segment file may be open: lets the packet writers skip
    // segmentLock once the segment output has ended or never existed. Only
    // ever goes from true to false.
    std::atomic<bool> segmentActive{false};

    // Set by any output write that failed; reported by the next write call
    // (TakeWriteFailure).
    alignas(kLine) std::atomic<bool> writeFailed{false};

    // ---- program tables and clock packets ----------------------------
    void WritePat();
    void WritePmt();
    void WritePcr(double seconds);
    void WriteSummary();
    void EmitTablePacket(const uint8_t* packet);

    // ---- PES packetizer ----------------------------------------------
    void WriteVideoPes(double seconds, const uint8_t* data, uint32_t size, int32_t key);
    void WriteAudioPes(double seconds, const uint8_t* data, uint32_t size);

    // ---- segment output ----------------------------------------------
    bool OpenSegmentOutput(const char* segmentTemplatePath, const char* playlist,
                           const char* segmentUrl, const char* hostText, int resume);
    bool WriteFixedPlaylist(const char* fixedPlaylistPath, const char* fixedUrl,
                            const char* hostText);
    void CutSegment();
    // False when the duration's text would not fit the playlist buffers.
    bool SetDurationTexts(uint32_t seconds);

    // ---- callback delivery -------------------------------------------
    void AppendPending(const uint8_t* packet);
    void DeliverFrame(const uint8_t* frame, uint32_t fill, ByteBuffer& delivery);
    // Makes sure a video frame of `packets` packets fits its buffers.
    bool ReserveVideoFrame(size_t packets);

private:
    struct FrameOutputs;
    void StartClock();
    void TakeFirstFrameState(bool& shiftPending, double& shift, double timeShiftArg, double time);
    void DrainAudioQueue();
    void CloseFiles();
    // Whether a write failed since the last report; clears the report.
    bool TakeWriteFailure() {
        return writeFailed.load(std::memory_order_relaxed) && writeFailed.exchange(false);
    }
    std::FILE* OpenPacketFile(const char* path, ByteBuffer& streamBuffer, size_t size);
    void BuildSegmentPath(uint32_t number);
    void SwitchToSingleFile();

    // One 188-byte write to a file stream; a short write is remembered.
    void WritePacketTo(std::FILE* file, const uint8_t* packet);
    void WriteToSegment(const uint8_t* packet);
};

}  // namespace ts188

// One open transport stream file and the index of its video and audio PES
// packet starts. The scan runs on the opening thread, or, for a file that
// ends in a summary packet, on a thread of its own while the host fetches.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/background_thread.h"
#include "platform/locks.h"
#include "read/packet_view.h"
#include "read/stream_table.h"
#include "read/ts_index_entry.h"

namespace ts188 {

class TsReader {
  public:
    static constexpr size_t kPacketSize = PacketView::kSize;
    static constexpr uint32_t kStreamSlots = 3;
    // The scan's buffer holds this many packets; it reads them a block at a time.
    static constexpr size_t kScanBlockPackets = 512;

    TsReader() = default;
    TsReader(const TsReader&) = delete;
    TsReader& operator=(const TsReader&) = delete;
    ~TsReader();

    // scanMode 0: take the summary when the file ends in one and index in the
    // background; any other value: index the whole file before returning.
    // 0 or E_FAIL; on failure everything opened is released again.
    long Open(const char* path, int scanMode);
    // Stops and joins the scan, closes the files, frees the buffers and
    // empties the indexes. May run more than once.
    void Close();
    // Asks a running background scan to stop and waits for it to end.
    void StopScan();

    long ReadSummary();
    long ScanIndex();
    // Reads one PMT section into pcrPid and the stream table; false (nothing
    // changed) when its lengths point past the packet.
    bool ParsePmt(ByteSpan section);

    // The sample fetches: 0, or E_FAIL when `index` is not below the count.
    // Null outputs are not written; a null buffer with a size output sizes.
    long FetchVideoSample(uint32_t index, uint8_t* buffer, uint64_t* size, double* time,
                          int32_t* key);
    long FetchAudioSample(uint32_t index, uint8_t* buffer, uint64_t* size, double* time);
    // From the summary when there is one, else from the finished scan.
    void GetProperty(double& duration, uint32_t& videoSamples, uint32_t& audioSamples) const;

    // Blocks until the video index holds entry `index` or the scan has ended;
    // true when the entry is there.
    bool WaitForVideoEntry(uint32_t index);

    // ---- members -------------------------------------------------------
    Lock videoIndexLock;
    Lock audioIndexLock;
    std::FILE* sampleFile = nullptr;
    std::FILE* scanFile = nullptr;
    std::unique_ptr<uint8_t[]> videoPacket;
    std::unique_ptr<uint8_t[]> audioPacket;
    std::unique_ptr<uint8_t[]> scanPacket;   // kScanBlockPackets packets
    std::unique_ptr<uint8_t[]> sparePacket;  // the editor's packet buffer
    uint32_t pmtPid = 0;
    uint32_t pcrPid = 0;
    uint32_t streamCount = 0;
    uint32_t streamPids[kStreamSlots] = {kNoStream, kNoStream, kNoStream};
    uint32_t streamTypes[kStreamSlots] = {kNoStream, kNoStream, kNoStream};
    // Written by the scan, read by fetches on other threads.
    std::atomic<uint32_t> videoPid{0};
    std::atomic<uint32_t> audioPid{0};
    uint32_t videoStreamType = 0;
    uint32_t videoCount = 0;
    uint32_t audioCount = 0;
    uint32_t summaryVideoCount = 0;
    uint32_t summaryAudioCount = 0;
    double firstVideoTime = 0.0;
    double lastVideoTime = 0.0;
    double firstAudioTime = 0.0;
    double lastAudioTime = 0.0;
    double scannedDuration = 0.0;
    double summaryDuration = 0.0;
    int32_t videoFetchStarted = 0;
    int32_t audioFetchStarted = 0;
    int32_t firstVideoPending = 1;
    int32_t firstAudioPending = 1;
    int32_t hasSummary = 0;
    std::vector<TsIndexEntry> videoIndex;
    std::vector<TsIndexEntry> audioIndex;

    // stdio buffers of the two streams, released after the streams are closed.
    std::unique_ptr<char[]> sampleFileBuffer;
    std::unique_ptr<char[]> scanFileBuffer;
    // Serialises the seeks and reads of the two fetches on sampleFile; always
    // taken inside the fetch's index lock.
    Lock sampleFileLock;
    // Set by StopScan; the scan checks it at every packet.
    std::atomic<bool> stopScan{false};
    // Under videoIndexLock: false from the start of a background scan to its end.
    bool scanEnded = true;
    LockWait videoAppended;  // with videoIndexLock

    BackgroundThread scanThread;  // last: it ends before the members it uses go

  private:
    struct FetchStream;
    long Fetch(FetchStream& s, uint32_t index, uint8_t* buffer, uint64_t* size, double* time,
               int32_t* key, bool readOnlyForOutput);
    bool ScanPacket(const uint8_t* bytes, int64_t offset, uint32_t& pointerField);
    void TakePat(const PacketView& packet, uint32_t pointerField);
    void TakePmt(const PacketView& packet, uint32_t pointerField);
    void TakeTime(uint8_t streamId, double time);
    bool IndexVideo(const PacketView& packet, int64_t offset);
    bool IndexAudio(const PacketView& packet, int64_t offset);
    void EndScan();
};

}  // namespace ts188

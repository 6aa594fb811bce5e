// One open transport stream file and the index of its video and audio PES
// packet starts. The scan runs on the opening thread, or, for a file that
// ends in a summary packet, on a thread of its own while the host fetches.
//
// What is indexed: the first program of the PAT; in its PMT the first video
// and the first audio stream; a PMT with a new version_number replaces them.
// Each entry keeps its PID and is appended once its sample's bounds and key
// are settled (at the next PES start of its PID, a PMT that drops the PID,
// or the end of the file), so a sample reads the same bytes at every fetch.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/thread_annotations.h"
#include "platform/background_thread.h"
#include "platform/locks.h"
#include "read/key_frame_search.h"
#include "read/packet_view.h"
#include "read/parse_pmt.h"
#include "read/program_listing.h"
#include "read/pts_timeline.h"
#include "read/stream_walker.h"
#include "read/ts_index_entry.h"

namespace ts188 {

class TsReader {
  public:
    static constexpr size_t kPacketSize = PacketView::kSize;
    // The largest packet stride: 188-byte packets behind a 4-byte prefix.
    static constexpr size_t kMaxStride = PacketView::kSize + 4;
    // The scan's buffer holds this many packets; it reads them a block at a time.
    static constexpr size_t kScanBlockPackets = 512;

    enum class Stream { kVideo, kAudio };
    // Called by the scan, with no lock held, before it appends entry number
    // `entry` to the index of `stream`. A test blocks it to hold the scan at
    // a known point.
    using AppendHook = std::function<void(Stream stream, uint32_t entry)>;

    // Starts the background scan's job on `thread`; false when no thread can
    // be had. A test injects a refusal.
    using ThreadStart = std::function<bool(BackgroundThread& thread, std::function<void()> job)>;

    TsReader() = default;
    explicit TsReader(AppendHook beforeAppend, ThreadStart startThread = {})
        : beforeAppend_(std::move(beforeAppend)), startThread_(std::move(startThread)) {}
    TsReader(const TsReader&) = delete;
    TsReader& operator=(const TsReader&) = delete;
    ~TsReader();

    // scanMode 0: take the summary when the file ends in one and index in the
    // background; any other value: index the whole file before returning.
    // 0 or E_FAIL; on failure everything opened is released again.
    long Open(const char* path, int scanMode)
        EXCLUDES(videoIndexLock, audioIndexLock, sampleFileLock);
    // Stops and joins the scan, closes the files, frees the buffers and
    // empties the indexes. May run more than once.
    void Close() EXCLUDES(videoIndexLock, audioIndexLock, sampleFileLock);
    // Asks a running background scan to stop at its next packet, without
    // waiting.
    void RequestStop();
    // Asks a running background scan to stop and waits for it to end.
    void StopScan();

    // ---- sample access ------------------------------------------------------
    // The sample fetches: 0, or E_FAIL when `index` is not below the count.
    // Null outputs are not written; a null buffer with a size output sizes.
    long FetchVideoSample(uint32_t index, uint8_t* buffer, uint64_t* size, double* time,
                          int32_t* key) EXCLUDES(videoIndexLock, sampleFileLock);
    long FetchAudioSample(uint32_t index, uint8_t* buffer, uint64_t* size, double* time)
        EXCLUDES(audioIndexLock, sampleFileLock);
    // From the summary when there is one, else from the finished scan.
    void GetProperty(double& duration, uint32_t& videoSamples, uint32_t& audioSamples)
        EXCLUDES(videoIndexLock, audioIndexLock);

    // Blocks until the video index holds entry `index` or the scan has ended;
    // true when the entry is there.
    bool WaitForVideoEntry(uint32_t index) EXCLUDES(videoIndexLock);
    // Blocks until a background scan has ended (at once without one).
    void WaitForScanEnd() EXCLUDES(videoIndexLock);

    // ---- the index, for the editor and the probes ---------------------------
    // The entries indexed so far, each under its index's lock.
    uint32_t VideoCount() EXCLUDES(videoIndexLock);
    uint32_t AudioCount() EXCLUDES(audioIndexLock);
    std::optional<TsIndexEntry> VideoEntry(uint32_t number) EXCLUDES(videoIndexLock);
    std::optional<TsIndexEntry> AudioEntry(uint32_t number) EXCLUDES(audioIndexLock);
    // Runs `use` on the entries indexed so far, under the index's lock, so
    // that searches see one consistent index; `use` must not call back into
    // the reader.
    template <typename Use>
    auto WithVideoIndex(Use&& use) EXCLUDES(videoIndexLock) {
        Hold<Lock> hold(videoIndexLock);
        return use(std::span<const TsIndexEntry>(videoIndex.data(), videoCount));
    }
    template <typename Use>
    auto WithAudioIndex(Use&& use) EXCLUDES(audioIndexLock) {
        Hold<Lock> hold(audioIndexLock);
        return use(std::span<const TsIndexEntry>(audioIndex.data(), audioCount));
    }

    // ---- the sample stream, for the editor ----------------------------------
    // Reads the packet at `offset` into the reader's spare packet buffer and
    // runs `use` on it, under sampleFileLock. False (and `use` not run) when
    // the seek fails or fewer than 188 bytes come.
    template <typename Use>
    bool WithPacketAt(int64_t offset, Use&& use) EXCLUDES(sampleFileLock) {
        Hold<Lock> hold(sampleFileLock);
        if (!ReadSampleStream(offset, sparePacket.get(), kPacketSize)) return false;
        use(PacketView(sparePacket.get()));
        return true;
    }
    // Runs the walker over the sample stream from `offset` on, under
    // sampleFileLock, reading into `block` (`blockPackets` packets); the
    // consumer's offsets count from `offset`. `pmtPid`, when not 0, is
    // followed as the program's map from the start. The consumer must not
    // call back into the reader.
    template <typename Consumer>
    WalkEnd WalkFrom(int64_t offset, uint8_t* block, size_t blockPackets, Consumer& consumer,
                     uint32_t pmtPid = 0) EXCLUDES(sampleFileLock) {
        Hold<Lock> hold(sampleFileLock);
        if (!sampleFile || !SeekToOffset(offset)) return WalkEnd::kReadError;
        StreamWalker walker(sampleFile, block, blockPackets);
        if (pmtPid != 0) walker.FollowPmt(pmtPid);
        const WalkEnd end = walker.Run(consumer);
        // The next reader of the stream starts from a clean state.
        std::clearerr(sampleFile);
        return end;
    }
    // Reads `bytes` bytes from `offset` of the sample stream into `out`
    // under sampleFileLock; the number of bytes that came (0 when the seek
    // failed).
    size_t ReadAt(int64_t offset, uint8_t* out, size_t bytes) EXCLUDES(sampleFileLock);

    // ---- indexing parts of the file, for the editor -------------------------
    // Opens the file as Open does but indexes nothing: the editor indexes
    // the parts it needs. 0 or E_FAIL.
    long OpenUnscanned(const char* path)
        EXCLUDES(videoIndexLock, audioIndexLock, sampleFileLock);
    // Walks from the file's start until the followed program's first map is
    // taken (at most `limit` bytes): its PIDs, the clock's PID, the stride.
    // False when none is found.
    bool ScanTables(int64_t limit) EXCLUDES(videoIndexLock, audioIndexLock);
    // Replaces the indexes by those of the PES packets that start in
    // [from, to), with the map that ScanTables took. From an offset after the
    // file's start, a stream's entries before its first PES with a PTS are
    // left out (their time lies before the part). False for a read error, a
    // lack of memory or a map of another version in the part.
    bool ScanPart(int64_t from, int64_t to) EXCLUDES(videoIndexLock, audioIndexLock);
    // Whether the times of the part last indexed crossed the 33-bit wrap.
    bool PartWrapped() const;
    // Replaces the indexes by those of the whole file, as Open with scanMode
    // 1 builds them. 0 or E_FAIL.
    long ScanWhole() EXCLUDES(videoIndexLock, audioIndexLock);
    // The file's size in bytes; -1 when it can't be had.
    int64_t FileSize();
    // The PIDs of the indexed streams as the scan follows them (0: none).
    uint32_t VideoPid() const { return video.pid; }
    uint32_t AudioPid() const { return audio.pid; }

    // ---- what the scan found -------------------------------------------------
    // Written by the scan alone: final once Open has returned without a
    // background scan (scanMode 1, or a file without summary), or once
    // WaitForVideoEntry has seen the scan end.
    uint32_t PmtPid() const { return pmtPid; }
    uint32_t PcrPid() const { return pcrPid; }
    // The PCR PID of the PMT version in force at `offset`: the latest one
    // taken before it (the first one for a packet before it). A file joined
    // from two recordings may carry its clock on a new PID after the join.
    uint32_t PcrPidAt(int64_t offset) const;
    // Bytes from one packet to the next in the file: 188, or 192 for packets
    // behind a 4-byte prefix. Offsets always name the 188-byte packet itself
    // (a 192-byte packet begins 4 bytes before it). 188 until the scan has
    // found the first packet; set before the first entry is appended.
    uint32_t PacketStride() const;
    uint32_t VideoStreamType() const { return video.type; }
    // The streams of the PMT version in force, in loop order.
    std::vector<PmtStream> Streams() const { return streams; }
    // Every program and stream the scan met (see ProgramListing).
    const ProgramListing& Listing() const { return listing; }
    // Bytes the scan passed over (belonging to no whole packet), and how
    // often it lost the sync byte.
    uint64_t PassedOverBytes() const { return passedOver; }
    uint64_t LostSyncCount() const { return lostSync; }
    // Set in Open, before any scan thread starts.
    bool HasSummary() const { return hasSummary != 0; }

  private:
    struct ScanConsumer;
    struct TablesConsumer;
    struct PartConsumer;

    // One of the two indexed streams, as the scan follows it.
    struct ScanStream {
        explicit ScanStream(Stream k) : kind(k) {}
        Stream kind;
        uint32_t pid = 0;  // 0: none (PID 0 is the PAT's)
        uint32_t type = 0;
        PtsTimeline times;
        double lastTime = 0.0;  // of the latest PES header with a time
        bool hasPending = false;
        TsIndexEntry pending{0.0, 0, 0};  // made, not yet appended
        bool timedSeen = false;  // a PES with a time was taken
    };

    long ReadSummary();
    long OpenFiles(const char* path) EXCLUDES(videoIndexLock, audioIndexLock, sampleFileLock);
    void ResetIndexes() EXCLUDES(videoIndexLock, audioIndexLock);
    long ScanIndex() EXCLUDES(videoIndexLock, audioIndexLock);
    // A PMT section of the followed program: a new version replaces the
    // stream table and the indexed streams. False when memory ran out.
    bool TakePmt(const ByteSpan& section, int64_t offset)
        EXCLUDES(videoIndexLock, audioIndexLock);
    bool Select(ScanStream& stream, uint32_t pid, uint32_t type, int64_t offset)
        EXCLUDES(videoIndexLock, audioIndexLock);
    // A PES start on the stream's PID. False ends the scan with a failure.
    bool TakeStart(ScanStream& stream, ByteSpan payload, bool inPacket, uint32_t pid,
                   int64_t offset) EXCLUDES(videoIndexLock, audioIndexLock);
    void TakeContinuation(ByteSpan payload);
    // Appends the stream's pending entry, its key settled; `end` bounds its
    // sample (-1: none). False when memory ran out.
    bool Flush(ScanStream& stream, int64_t end) EXCLUDES(videoIndexLock, audioIndexLock);
    // `end` as for Flush.
    bool Append(Stream stream, const TsIndexEntry& entry, int64_t end)
        EXCLUDES(videoIndexLock, audioIndexLock);
    void BeforeAppend(Stream stream, uint32_t entry);
    void EndScan() EXCLUDES(videoIndexLock);
    bool ReadSampleStream(int64_t offset, uint8_t* out, size_t bytes) REQUIRES(sampleFileLock);
    bool SeekToOffset(int64_t offset) REQUIRES(sampleFileLock);
    // One fetch, under the index's lock that the caller holds.
    long Fetch(const std::vector<TsIndexEntry>& index, uint32_t count,
               const std::vector<SampleBound>& bounds, uint8_t* packetBuffer, int32_t& started,
               uint32_t number, uint8_t* buffer, uint64_t* size, double* time, int32_t* key,
               bool readOnlyForOutput) EXCLUDES(sampleFileLock);

    Lock videoIndexLock;
    Lock audioIndexLock;
    // Serialises the seeks and reads on sampleFile: the two fetches (always
    // taken inside the fetch's index lock) and the editor's reads.
    Lock sampleFileLock ACQUIRED_AFTER(videoIndexLock, audioIndexLock);
    std::FILE* sampleFile GUARDED_BY(sampleFileLock) = nullptr;
    std::FILE* scanFile = nullptr;  // the scan's alone
    std::unique_ptr<uint8_t[]> videoPacket GUARDED_BY(videoIndexLock);  // kMaxStride bytes
    std::unique_ptr<uint8_t[]> audioPacket GUARDED_BY(audioIndexLock);  // kMaxStride bytes
    std::unique_ptr<uint8_t[]> scanPacket;  // kScanBlockPackets packets
    std::unique_ptr<uint8_t[]> sparePacket
        GUARDED_BY(sampleFileLock);  // the editor's packet buffer
    // The scan's alone while it runs (see PmtPid).
    uint32_t pmtPid = 0;
    uint32_t programNumber = 0;
    uint32_t pcrPid = 0;
    bool pmtTaken = false;
    uint32_t pmtVersion = 0;
    // The PCR PID of each PMT version taken, from the offset of its section.
    struct ClockPid {
        int64_t from;
        uint32_t pid;
    };
    std::vector<ClockPid> clockPids;
    std::vector<PmtStream> streams;
    ProgramListing listing;
    ScanStream video = ScanStream(Stream::kVideo);
    ScanStream audio = ScanStream(Stream::kAudio);
    KeyFrameSearch keySearch;
    bool keySearching = false;  // the video's pending entry still waits for its key
    bool skipUntimedLead = false;  // see ScanPart
    int64_t firstMapOffset = 0;    // of the first PMT section taken
    uint64_t passedOver = 0;
    uint64_t lostSync = 0;
    // Written by the scan before the first entry, read by fetches.
    std::atomic<uint32_t> packetStride{0};
    uint32_t videoCount GUARDED_BY(videoIndexLock) = 0;
    uint32_t audioCount GUARDED_BY(audioIndexLock) = 0;
    // Written by Open before the scan thread starts, then only read.
    uint32_t summaryVideoCount = 0;
    uint32_t summaryAudioCount = 0;
    // Written at the end of the scan; read only without a summary, when the
    // scan has ended before Open returned.
    double scannedDuration = 0.0;
    double summaryDuration = 0.0;
    int32_t videoFetchStarted GUARDED_BY(videoIndexLock) = 0;
    int32_t audioFetchStarted GUARDED_BY(audioIndexLock) = 0;
    int32_t hasSummary = 0;
    std::vector<TsIndexEntry> videoIndex GUARDED_BY(videoIndexLock);
    std::vector<TsIndexEntry> audioIndex GUARDED_BY(audioIndexLock);
    // In entry order, appended with their entries.
    std::vector<SampleBound> videoBounds GUARDED_BY(videoIndexLock);
    std::vector<SampleBound> audioBounds GUARDED_BY(audioIndexLock);

    // stdio buffers of the two streams, released after the streams are closed.
    std::unique_ptr<char[]> sampleFileBuffer GUARDED_BY(sampleFileLock);
    std::unique_ptr<char[]> scanFileBuffer;
    // Set by RequestStop; the scan checks it at every packet.
    std::atomic<bool> stopScan{false};
    // False from the start of a background scan to its end.
    bool scanEnded GUARDED_BY(videoIndexLock) = true;
    LockWait videoAppended;  // with videoIndexLock
    AppendHook beforeAppend_;
    ThreadStart startThread_;

    BackgroundThread scanThread;  // last: it ends before the members it uses go
};

}  // namespace ts188

/*
 * Opens a recording as two stdio streams, one for the scan that builds the index and one, behind
 * sampleFileLock, for sample reads, so neither moves the other's file position. In scanMode 0 Open
 * looks for a summary in the last 188 bytes; if it is there, the scan moves to a background thread
 * and lookups see the index grow. Otherwise Open returns after the scan. Waiters sleep on
 * videoAppended, and Close joins the scan before it releases what the scan uses.
 */
#include "read/ts_reader.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "base/result_codes.h"
#include "platform/file_io.h"
#include "read/summary_packet.h"

namespace ts188 {

namespace {
// The scan reads blocks larger than its stream's buffer, which the C library
// then reads straight into the block; the buffer serves the summary check.
// Fetches seek and read packet by packet: their buffer keeps a sample's
// neighbourhood at hand.
constexpr size_t kScanBufferSize = 64 << 10;
constexpr size_t kSampleBufferSize = 64 << 10;
static_assert(TsReader::kScanBlockPackets * TsReader::kPacketSize > kScanBufferSize);

std::unique_ptr<uint8_t[]> NewBuffer(size_t bytes) {
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[bytes]);
}
}  // namespace

TsReader::~TsReader() { Close(); }

long TsReader::OpenFiles(const char* path) {
    // Kept in a local until the second open succeeds, so this failure path has just one stream to
    // close by hand.
    std::FILE* sample = OpenForReading(path);
    if (!sample) return E_FAIL;
    scanFile = OpenForReading(path);
    if (!scanFile) {
        std::fclose(sample);
        return E_FAIL;
    }
    bool allocated = true;
    {
        Hold<Lock> hold(sampleFileLock);
        sampleFile = sample;
        sampleFileBuffer.reset(new (std::nothrow) char[kSampleBufferSize]);
        // Without memory for it the stream keeps the C library's own buffer.
        if (sampleFileBuffer)
            SetStreamBuffer(sampleFile, sampleFileBuffer.get(), kSampleBufferSize);
        sparePacket = NewBuffer(kPacketSize);
        allocated = allocated && sparePacket;
    }
    scanFileBuffer.reset(new (std::nothrow) char[kScanBufferSize]);
    // A stdio stream takes its buffer before any other operation on it, so this precedes
    // ReadSummary's first seek.
    if (scanFileBuffer) SetStreamBuffer(scanFile, scanFileBuffer.get(), kScanBufferSize);
    {
        Hold<Lock> hold(videoIndexLock);
        videoPacket = NewBuffer(kMaxStride);
        allocated = allocated && videoPacket;
    }
    {
        Hold<Lock> hold(audioIndexLock);
        audioPacket = NewBuffer(kMaxStride);
        allocated = allocated && audioPacket;
    }
    scanPacket = NewBuffer(kScanBlockPackets * kPacketSize);
    // Failures are gathered in `allocated` and handled here, with no lock held, because Close
    // takes all three locks itself.
    if (!allocated || !scanPacket) {
        Close();
        return E_FAIL;
    }
    return kOk;
}

long TsReader::OpenUnscanned(const char* path) { return OpenFiles(path); }

long TsReader::Open(const char* path, int scanMode) {
    if (OpenFiles(path) < 0) return E_FAIL;
    if (scanMode == 0 && ReadSummary() == kOk) {
        {
            Hold<Lock> hold(videoIndexLock);
            // Cleared before the thread starts: done afterwards, it could overwrite the end mark
            // of a scan that finished quickly, and waiters would sleep forever.
            scanEnded = false;
        }
        const auto job = [this] { ScanIndex(); };
        const bool started = startThread_ ? startThread_(scanThread, job) : scanThread.Start(job);
        if (started) return kOk;
        // Without a thread the scan runs here: slower to open, the same index.
    }
    const long result = ScanIndex();
    if (result < 0) {
        Close();
        return result;
    }
    return kOk;
}

void TsReader::RequestStop() { stopScan = true; }

void TsReader::StopScan() {
    RequestStop();
    scanThread.Join();
}

void TsReader::Close() {
    // Comes first because the scan uses scanFile and scanPacket without a lock; the join is what
    // lets them be released below.
    StopScan();
    {
        Hold<Lock> hold(sampleFileLock);
        // Closed before its buffer goes, as the stream may use that buffer until fclose returns.
        if (sampleFile) std::fclose(sampleFile);
        sampleFile = nullptr;
        sampleFileBuffer.reset();
        sparePacket.reset();
    }
    if (scanFile) std::fclose(scanFile);
    scanFile = nullptr;
    scanFileBuffer.reset();
    scanPacket.reset();
    {
        Hold<Lock> hold(videoIndexLock);
        videoPacket.reset();
        videoIndex.clear();
        videoBounds.clear();
        videoCount = 0;
    }
    {
        Hold<Lock> hold(audioIndexLock);
        audioPacket.reset();
        audioIndex.clear();
        audioBounds.clear();
        audioCount = 0;
    }
}

long TsReader::ReadSummary() {
    uint8_t packet[kPacketSize];
    bool whole = false;
    if (SeekTo(scanFile, 0) && SeekToEnd(scanFile)) {
        const int64_t size = Tell(scanFile);
        // A file shorter than one packet has no summary. With 1880 bytes the read starts at 1692.
        if (size >= static_cast<int64_t>(kPacketSize) &&
            SeekTo(scanFile, size - static_cast<int64_t>(kPacketSize))) {
            whole = std::fread(packet, 1, kPacketSize, scanFile) == kPacketSize;
        }
    }
    SeekTo(scanFile, 0);  // the scan starts at offset 0 in every case
    SummaryValues values;
    if (!whole || !DecodeSummaryPacket(packet, values)) return E_FAIL;
    summaryDuration = values.duration;
    summaryVideoCount = values.videoCount;
    summaryAudioCount = values.audioCount;
    hasSummary = 1;
    return kOk;
}

void TsReader::GetProperty(double& duration, uint32_t& videoSamples, uint32_t& audioSamples) {
    if (hasSummary) {
        // These are the totals the file declares, so during a background scan they can be ahead of
        // VideoCount() and AudioCount().
        duration = summaryDuration;
        videoSamples = summaryVideoCount;
        audioSamples = summaryAudioCount;
    } else {
        duration = scannedDuration;
        videoSamples = VideoCount();
        audioSamples = AudioCount();
    }
}

uint32_t TsReader::VideoCount() {
    Hold<Lock> hold(videoIndexLock);
    return videoCount;
}

uint32_t TsReader::AudioCount() {
    Hold<Lock> hold(audioIndexLock);
    return audioCount;
}

std::optional<TsIndexEntry> TsReader::VideoEntry(uint32_t number) {
    Hold<Lock> hold(videoIndexLock);
    if (number >= videoCount) return std::nullopt;
    // Returned as a copy, since the scan may reallocate the vector once the lock is released.
    return videoIndex[number];
}

std::optional<TsIndexEntry> TsReader::AudioEntry(uint32_t number) {
    Hold<Lock> hold(audioIndexLock);
    if (number >= audioCount) return std::nullopt;
    return audioIndex[number];
}

uint32_t TsReader::PcrPidAt(int64_t offset) const {
    if (clockPids.empty()) return pcrPid;
    // Finds the first version at or after `offset`; the one before it is in force. With versions
    // at 0 and 5640, offset 5640 still gets the first and 5641 the second. This needs clockPids in
    // ascending order of `from`.
    const auto after = std::upper_bound(
        clockPids.begin(), clockPids.end(), offset,
        [](int64_t at, const ClockPid& version) { return at <= version.from; });
    return after == clockPids.begin() ? after->pid : std::prev(after)->pid;
}

uint32_t TsReader::PacketStride() const {
    const uint32_t stride = packetStride.load(std::memory_order_relaxed);
    return stride ? stride : static_cast<uint32_t>(kPacketSize);
}

bool TsReader::ReadSampleStream(int64_t offset, uint8_t* out, size_t bytes) {
    // The caller's lock covers seek and read together, so no other reader can move the position in
    // between. A short read counts as failure, though `out` may be partly filled.
    return sampleFile && SeekTo(sampleFile, offset) &&
           ReadUnlocked(out, bytes, sampleFile) == bytes;
}

// Does not test for a closed stream; WalkFrom does so before calling.
bool TsReader::SeekToOffset(int64_t offset) { return SeekTo(sampleFile, offset); }

size_t TsReader::ReadAt(int64_t offset, uint8_t* out, size_t bytes) {
    Hold<Lock> hold(sampleFileLock);
    if (!sampleFile || !SeekTo(sampleFile, offset)) return 0;
    // Near the file's end this may be fewer than `bytes`, which the caller must check.
    return ReadUnlocked(out, bytes, sampleFile);
}

bool TsReader::WaitForVideoEntry(uint32_t index) {
    Hold<Lock> hold(videoIndexLock);
    // Wait calls the condition with the lock held.
    videoAppended.Wait(videoIndexLock,
                       [&]() REQUIRES(videoIndexLock) { return videoCount > index || scanEnded; });
    // Tested again because the wait also ends with the scan: index 4 needs a count of at least 5,
    // which may never come.
    return videoCount > index;
}

void TsReader::WaitForScanEnd() {
    Hold<Lock> hold(videoIndexLock);
    videoAppended.Wait(videoIndexLock, [&]() REQUIRES(videoIndexLock) { return scanEnded; });
}

void TsReader::EndScan() {
    {
        Hold<Lock> hold(videoIndexLock);
        // Set under the lock so that a waiter can't miss it between testing its condition and
        // going to sleep.
        scanEnded = true;
    }
    // Wakes all waiters, since those for an entry and those for the scan's end share this
    // condition.
    videoAppended.NotifyAll();
}

}  // namespace ts188

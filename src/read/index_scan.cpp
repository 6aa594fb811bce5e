// The one sequential pass that builds the video and audio indexes.
#include <algorithm>
#include <new>

#include "base/result_codes.h"
#include "platform/file_io.h"
#include "read/key_frame_detect.h"
#include "read/parse_pes_header.h"
#include "read/parse_pmt.h"
#include "read/stream_table.h"
#include "read/stream_walker.h"
#include "read/ts_reader.h"

namespace ts188 {

namespace {

constexpr uint32_t kStreamTypeMpegAudio = 0x03;
constexpr uint32_t kStreamTypeAacAdts = 0x0F;
constexpr uint8_t kVideoStreamId = 0xE0;
constexpr uint8_t kAudioStreamId = 0xC0;

template <typename Entries>
bool Append(Entries& index, uint32_t& count, const TsIndexEntry& entry) {
    try {
        index.push_back(entry);
    } catch (const std::bad_alloc&) {
        return false;
    }
    ++count;
    return true;
}

}  // namespace

// The scan's side of the walk: PMTs fill the stream table, PES starts on the
// video and audio PIDs make entries.
struct TsReader::ScanConsumer : WalkConsumer {
    TsReader& r;
    explicit ScanConsumer(TsReader& reader) : r(reader) {}

    bool KeepWalking(int64_t) { return !r.stopScan.load(std::memory_order_relaxed); }
    bool OnPat(const TableSection&, uint32_t pmtPid) {
        r.pmtPid = pmtPid;
        return true;
    }
    bool OnPmt(const TableSection& section) {
        r.TakePmt(section.bytes);
        return true;
    }
    // The elementary streams are told apart before the PCR PID would be,
    // so that a stream that also carries the clock is indexed; PCR packets
    // add nothing.
    bool OnEsStart(const EsPacket& es) {
        if (!es.inPacket) return true;  // passed over
        if (es.pid == r.videoPid.load(std::memory_order_relaxed))
            return r.IndexVideo(es.payload, es.offset);
        if (es.pid == r.audioPid.load(std::memory_order_relaxed))
            return r.IndexAudio(es.payload, es.offset);
        return true;
    }
};

long TsReader::ScanIndex() {
    long result = kOk;
    if (!AtEnd(scanFile)) {
        StreamWalker walker(scanFile, scanPacket.get(), kScanBlockPackets);
        ScanConsumer consumer(*this);
        const WalkEnd end = walker.Run(consumer);
        // A stop asked for by the owner is no failure; a packet without sync
        // byte, a piece shorter than a packet at the end or a read error are.
        if (end != WalkEnd::kEndOfFile && !stopScan.load(std::memory_order_relaxed))
            result = E_FAIL;
    }
    scannedDuration = std::max(lastVideoTime - firstVideoTime, lastAudioTime - firstAudioTime);
    EndScan();
    return result;
}

void TsReader::TakePmt(ByteSpan section) {
    if (!ParsePmt(section)) return;
    for (uint32_t slot = 0; slot < streamCount; ++slot) {
        const uint32_t type = streamTypes[slot];
        if (type == kStreamTypeMpeg2Video || type == kStreamTypeH264) {
            videoPid.store(streamPids[slot], std::memory_order_relaxed);
            videoStreamType = type;
        } else if (type == kStreamTypeMpegAudio || type == kStreamTypeAacAdts) {
            audioPid.store(streamPids[slot], std::memory_order_relaxed);
        }
    }
}

bool TsReader::ParsePmt(ByteSpan sectionBytes) {
    PmtSection section;
    if (!ts188::ParsePmt(sectionBytes, section)) return false;
    pcrPid = section.pcrPid;
    // Pairs beyond the table's three are dropped.
    MergeStreams(section, streamTypes, streamPids, streamCount);
    return true;
}

void TsReader::TakeTime(uint8_t streamId, double time) {
    if (streamId == kVideoStreamId) lastVideoTime = time;
    if (streamId == kAudioStreamId) lastAudioTime = time;
}

void TsReader::BeforeAppend(Stream stream, uint32_t entry) {
    if (beforeAppend_) beforeAppend_(stream, entry);
}

bool TsReader::IndexVideo(ByteSpan pes, int64_t offset) {
    const PesHeader header = ParsePesHeader(pes);
    if (!header.ok) return true;  // passed over
    if (header.timed) TakeTime(header.streamId, header.time);
    if (firstVideoPending) {
        firstVideoTime = lastVideoTime;
        firstVideoPending = 0;
    }
    // Only this first packet's elementary stream bytes are searched.
    const int32_t key = DetectKeyFrame(videoStreamType, EsData(pes, header));
    const TsIndexEntry entry{lastVideoTime, offset, key};
    if (beforeAppend_) {
        uint32_t next = 0;
        {
            Hold<Lock> hold(videoIndexLock);
            next = videoCount;
        }
        BeforeAppend(Stream::kVideo, next);
    }
    {
        Hold<Lock> hold(videoIndexLock);
        if (!Append(videoIndex, videoCount, entry)) return false;
    }
    videoAppended.NotifyAll();
    return true;
}

bool TsReader::IndexAudio(ByteSpan pes, int64_t offset) {
    const PesHeader header = ParsePesHeader(pes);
    if (!header.ok) return true;  // passed over
    if (header.timed) TakeTime(header.streamId, header.time);
    if (firstAudioPending) {
        firstAudioTime = lastAudioTime;
        firstAudioPending = 0;
    }
    const TsIndexEntry entry{lastAudioTime, offset, 0};
    if (beforeAppend_) {
        uint32_t next = 0;
        {
            Hold<Lock> hold(audioIndexLock);
            next = audioCount;
        }
        BeforeAppend(Stream::kAudio, next);
    }
    Hold<Lock> hold(audioIndexLock);
    return Append(audioIndex, audioCount, entry);
}

}  // namespace ts188

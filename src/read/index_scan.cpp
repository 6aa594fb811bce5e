// The one sequential pass that builds the video and audio indexes.
#include <algorithm>
#include <new>

#include "base/result_codes.h"
#include "platform/file_io.h"
#include "read/parse_pat.h"
#include "read/parse_pes_header.h"
#include "read/parse_pmt.h"
#include "read/stream_table.h"
#include "read/stream_walker.h"
#include "read/ts_reader.h"

namespace ts188 {

namespace {

constexpr uint32_t kPmtTableId = 0x02;

bool AppendTo(std::vector<TsIndexEntry>& index, std::vector<SampleBound>& bounds, uint32_t& count,
              const TsIndexEntry& entry, int64_t end) {
    try {
        // The bound first: without the entry it bounds nothing.
        if (end >= 0) bounds.push_back(SampleBound{count, end});
        index.push_back(entry);
    } catch (const std::bad_alloc&) {
        return false;
    }
    ++count;
    return true;
}

}  // namespace

// The scan's side of the walk: PMTs choose the streams, PES starts on their
// PIDs make entries, and the video's following packets are fed to the key
// search while it is undecided.
struct TsReader::ScanConsumer : WalkConsumer {
    static constexpr bool kContinuations = true;

    TsReader& r;
    int64_t base = 0;  // file offset of the walk's start
    explicit ScanConsumer(TsReader& reader, int64_t from = 0) : r(reader), base(from) {}

    // Only while a key is undecided, and only the video's: the common case
    // pays one compare for the packets between PES starts.
    bool WantsContinuation(uint32_t pid) const { return r.keySearching && pid == r.video.pid; }
    void OnPacketStride(uint32_t stride) { r.packetStride.store(stride, std::memory_order_relaxed); }
    bool KeepWalking(int64_t) { return !r.stopScan.load(std::memory_order_relaxed); }
    bool OnPat(const TableSection& section, uint32_t pmtPid) {
        r.pmtPid = pmtPid;
        if (const auto program = ParsePatProgram(section.bytes)) r.programNumber = program->number;
        r.listing.TakePat(section.bytes);
        return true;
    }
    bool OnPmt(const TableSection& section) {
        r.listing.TakeMap(r.pmtPid, section.bytes, r.programNumber);
        return r.TakePmt(section.bytes, base + section.offset);
    }
    // The elementary streams are told apart before the PCR PID would be,
    // so that a stream that also carries the clock is indexed; PCR packets
    // add nothing.
    bool OnEsStart(const EsPacket& es) {
        if (es.pid == r.video.pid)
            return r.TakeStart(r.video, es.payload, es.inPacket, es.pid, base + es.offset);
        if (es.pid == r.audio.pid)
            return r.TakeStart(r.audio, es.payload, es.inPacket, es.pid, base + es.offset);
        // The map of another program: listed, not followed.
        if (es.inPacket && !es.payload.empty() && r.listing.IsOtherMapPid(es.pid, r.pmtPid)) {
            const size_t pointer = es.payload[0];
            if (1 + pointer <= es.payload.size())
                r.listing.TakeMap(es.pid, es.payload.subspan(1 + pointer), 0);
        }
        return true;
    }
    bool OnEsContinuation(const EsPacket& es) {
        if (es.inPacket) r.TakeContinuation(es.payload);
        return true;
    }
};

// The walk up to the followed program's first map.
struct TsReader::TablesConsumer : ScanConsumer {
    int64_t limit;
    TablesConsumer(TsReader& reader, int64_t most) : ScanConsumer(reader), limit(most) {}
    bool KeepWalking(int64_t offset) { return offset < limit && !r.pmtTaken; }
    bool OnEsStart(const EsPacket&) { return true; }
    bool OnEsContinuation(const EsPacket&) { return true; }
};

// The walk over a part of the file: the map as the tables walk took it; a
// map of another version ends the walk.
struct TsReader::PartConsumer : ScanConsumer {
    int64_t length;
    bool otherMap = false;
    PartConsumer(TsReader& reader, int64_t from, int64_t to)
        : ScanConsumer(reader, from), length(to - from) {}
    bool KeepWalking(int64_t offset) {
        return offset < length && !r.stopScan.load(std::memory_order_relaxed);
    }
    bool OnPat(const TableSection&, uint32_t) { return true; }
    // As in the whole scan, nothing before the first map is indexed.
    bool OnEsStart(const EsPacket& es) {
        return base + es.offset < r.firstMapOffset || ScanConsumer::OnEsStart(es);
    }
    bool OnEsContinuation(const EsPacket& es) {
        return base + es.offset < r.firstMapOffset || ScanConsumer::OnEsContinuation(es);
    }
    bool OnPmt(const TableSection& section) {
        PmtSection pmt;
        if (!ParsePmt(section.bytes, pmt) || pmt.tableId != kPmtTableId || !pmt.current) return true;
        if (r.programNumber != 0 && pmt.programNumber != r.programNumber) return true;
        otherMap = pmt.version != r.pmtVersion;
        return !otherMap;
    }
};

bool TsReader::ScanTables(int64_t limit) {
    if (!SeekTo(scanFile, 0)) return false;
    StreamWalker walker(scanFile, scanPacket.get(), kScanBlockPackets);
    TablesConsumer consumer(*this, limit);
    const WalkEnd end = walker.Run(consumer);
    return end != WalkEnd::kReadError && end != WalkEnd::kNoPacket && pmtTaken && pmtPid != 0;
}

void TsReader::ResetIndexes() {
    for (ScanStream* s : {&video, &audio}) {
        s->times = PtsTimeline();
        s->lastTime = 0.0;
        s->hasPending = false;
        s->timedSeen = false;
    }
    keySearching = false;
    {
        Hold<Lock> hold(videoIndexLock);
        videoIndex.clear();
        videoBounds.clear();
        videoCount = 0;
    }
    {
        Hold<Lock> hold(audioIndexLock);
        audioIndex.clear();
        audioBounds.clear();
        audioCount = 0;
    }
}

bool TsReader::ScanPart(int64_t from, int64_t to) {
    ResetIndexes();
    if (!SeekTo(scanFile, from)) return false;
    // From the file's start every entry counts, as in the whole scan.
    skipUntimedLead = from > 0;
    StreamWalker walker(scanFile, scanPacket.get(), kScanBlockPackets);
    walker.FollowPmt(pmtPid);
    PartConsumer consumer(*this, from, to);
    const WalkEnd end = walker.Run(consumer);
    skipUntimedLead = false;
    std::clearerr(scanFile);
    if (end == WalkEnd::kReadError || consumer.otherMap) return false;
    return Flush(video, -1) && Flush(audio, -1);
}

bool TsReader::PartWrapped() const { return video.times.Epoch() != 0 || audio.times.Epoch() != 0; }

long TsReader::ScanWhole() {
    ResetIndexes();
    if (!SeekTo(scanFile, 0)) return E_FAIL;
    return ScanIndex();
}

int64_t TsReader::FileSize() {
    if (!SeekToEnd(scanFile)) return -1;
    return Tell(scanFile);
}

long TsReader::ScanIndex() {
    long result = kOk;
    StreamWalker walker(scanFile, scanPacket.get(), kScanBlockPackets);
    ScanConsumer consumer(*this);
    const WalkEnd end = walker.Run(consumer);
    passedOver = walker.PassedOver();
    lostSync = walker.LostSync();
    // A stop asked for by the owner is no failure (the entries still pending
    // are dropped: their keys may be unsettled); a file in which no packet is
    // found, a read error or a lack of memory are.
    const bool stopped = stopScan.load(std::memory_order_relaxed);
    const bool flushed = stopped || (Flush(video, -1) && Flush(audio, -1));
    if (!flushed || (end != WalkEnd::kEndOfFile && !stopped)) result = E_FAIL;
    scannedDuration = std::max(video.times.Span(), audio.times.Span());
    EndScan();
    return result;
}

bool TsReader::TakePmt(const ByteSpan& sectionBytes, int64_t offset) {
    PmtSection section;
    if (!ParsePmt(sectionBytes, section)) return true;  // passed over
    // Only the map of the program the PAT named, as it stands now.
    if (section.tableId != kPmtTableId || !section.current) return true;
    if (programNumber != 0 && section.programNumber != programNumber) return true;
    if (pmtTaken && section.version == pmtVersion) return true;  // a repetition
    if (!pmtTaken) firstMapOffset = offset;
    pmtTaken = true;
    pmtVersion = section.version;
    pcrPid = section.pcrPid;
    try {
        clockPids.push_back({offset, pcrPid});
    } catch (const std::bad_alloc&) {
        // Without memory for the history every offset gets the latest PID.
    }
    try {
        streams.assign(section.streams, section.streams + section.streamCount);
    } catch (const std::bad_alloc&) {
        streams.clear();  // the list is for show; the streams are chosen below
    }
    uint32_t videoPid = 0, videoType = 0, audioPid = 0, audioType = 0;
    for (size_t i = section.streamCount; i-- > 0;) {  // backwards: the first one wins
        const PmtStream& s = section.streams[i];
        if (IsIndexedVideo(s.type)) videoPid = s.pid, videoType = s.type;
        if (IsIndexedAudio(s.type)) audioPid = s.pid, audioType = s.type;
    }
    return Select(video, videoPid, videoType, offset) && Select(audio, audioPid, audioType, offset);
}

bool TsReader::Select(ScanStream& stream, uint32_t pid, uint32_t type, int64_t offset) {
    if (pid != stream.pid) {
        // The PID's last PES ends at this PMT: nothing after it is indexed.
        if (!Flush(stream, offset)) return false;
        stream.pid = pid;
    }
    stream.type = type;
    return true;
}

bool TsReader::TakeStart(ScanStream& stream, ByteSpan payload, bool inPacket, uint32_t pid,
                         int64_t offset) {
    // Whatever follows, the previous PES packet of this PID ends here.
    if (!Flush(stream, -1)) return false;
    if (!inPacket) return true;  // passed over
    const PesHeader header = ParsePesHeader(payload);
    if (!header.ok) return true;  // passed over
    // A header without a time (no PTS, or a stream_id whose header gives
    // none) takes the time of the stream's previous timed entry, 0.0 before
    // the first: the times never fall back for a missing PTS, and the
    // searches group such a frame with the timed one before it.
    const bool hasTime = header.timed && header.hasPts;
    // A part of the file indexed on its own: the time of a frame before the
    // stream's first timed one lies before the part, so it is left out.
    if (skipUntimedLead && !stream.timedSeen && !hasTime) return true;
    if (hasTime) {
        stream.lastTime = stream.times.Take(header.ticks);
        stream.timedSeen = true;
    }
    stream.pending = TsIndexEntry{stream.lastTime, offset, 0, hasTime ? uint16_t{0} : uint16_t{1}, pid};
    stream.hasPending = true;
    if (stream.kind == Stream::kVideo) {
        keySearch.Begin(stream.type);
        keySearching = keySearch.Feed(EsData(payload, header)) == KeySearch::kUndecided;
    }
    return true;
}

void TsReader::TakeContinuation(ByteSpan payload) {
    keySearching = keySearch.Feed(payload) == KeySearch::kUndecided;
}

bool TsReader::Flush(ScanStream& stream, int64_t end) {
    if (!stream.hasPending) return true;
    stream.hasPending = false;
    TsIndexEntry entry = stream.pending;
    if (stream.kind == Stream::kVideo) {
        entry.key = static_cast<int16_t>(keySearch.Settle());
        keySearching = false;
    }
    return Append(stream.kind, entry, end);
}

void TsReader::BeforeAppend(Stream stream, uint32_t entry) {
    if (beforeAppend_) beforeAppend_(stream, entry);
}

bool TsReader::Append(Stream stream, const TsIndexEntry& entry, int64_t end) {
    if (beforeAppend_) {
        uint32_t next = 0;
        if (stream == Stream::kVideo) {
            Hold<Lock> hold(videoIndexLock);
            next = videoCount;
        } else {
            Hold<Lock> hold(audioIndexLock);
            next = audioCount;
        }
        BeforeAppend(stream, next);
    }
    if (stream == Stream::kAudio) {
        Hold<Lock> hold(audioIndexLock);
        return AppendTo(audioIndex, audioBounds, audioCount, entry, end);
    }
    {
        Hold<Lock> hold(videoIndexLock);
        if (!AppendTo(videoIndex, videoBounds, videoCount, entry, end)) return false;
    }
    videoAppended.NotifyAll();
    return true;
}

}  // namespace ts188

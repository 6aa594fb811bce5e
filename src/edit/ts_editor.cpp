#include "edit/ts_editor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>

#include "base/result_codes.h"
#include "edit/index_search.h"
#include "read/packet_view.h"
#include "read/parse_pes_header.h"

namespace ts188 {

namespace {

constexpr size_t kOutputBufferSize = 1 << 20;
constexpr uint32_t kPatPid = 0x0000;
constexpr int64_t kPacket = static_cast<int64_t>(TsEditor::kPacketSize);
constexpr uint8_t kPcrFlag = 0x10;
constexpr uint32_t kNoClockPid = 0x1FFF;

// Whether the packet's adaptation field holds a PCR.
bool CarriesPcr(const PacketView& packet) {
    if ((packet.AdaptationControl() & 0x02) == 0) return false;
    ByteSpan field;
    if (!packet.Bytes(PacketView::kHeaderSize, field) || field.size() < 2) return false;
    return field[0] > 0 && (field[1] & kPcrFlag) != 0;
}

}  // namespace

long TsEditor::Create(const char* sourcePath, const char* destinationPath) {
    copyPacket.reset(new (std::nothrow) uint8_t[kPacketsPerCopy * kPacketSize]);
    outputBuffer.reset(new (std::nothrow) char[kOutputBufferSize]);
    walkBlock.reset(new (std::nothrow) uint8_t[kPacketsPerCopy * kPacketSize]);
    if (!copyPacket || !walkBlock || !outputBuffer) {
        Release();
        return E_FAIL;
    }
    reader.reset(new (std::nothrow) TsReader);
    if (!reader || reader->OpenUnscanned(sourcePath) < 0) {
        Release();
        return E_FAIL;
    }
    // Where the tables are found and the times run in file order, the parts
    // around each interval are indexed as it is chosen; else the whole file
    // is, now (and the reader runs no scan thread: the indexes hold still).
    fileSize = reader->FileSize();
    seeking = indexing == Indexing::kSeek && fileSize > 0 &&
              reader->ScanTables(kTablesSearchBytes) && TimesInFileOrder();
    if (!seeking && IndexWhole() < 0) {
        Release();
        return E_FAIL;
    }
    outputFile = destinationPath ? std::fopen(destinationPath, "wb") : nullptr;
    if (!outputFile) {
        Release();
        return E_FAIL;
    }
    std::setvbuf(outputFile, outputBuffer.get(), _IOFBF, kOutputBufferSize);
    return kOk;
}

long TsEditor::IndexWhole() {
    seeking = false;
    if (reader->ScanWhole() < 0) return E_FAIL;
    const auto video = reader->WithVideoIndex([](IndexEntries e) { return FirstFallBack(e); });
    const auto audio = reader->WithAudioIndex([](IndexEntries e) { return FirstFallBack(e); });
    timesFallBack = video || audio;
    if (timesFallBack) {
        const FallBack& at = video ? *video : *audio;
        std::snprintf(fallBackText, sizeof fallBackText,
                      "times jump back at %.1f s (%s sample %llu): this recording was joined from "
                      "pieces; cut each piece",
                      at.from, video ? "video" : "audio",
                      static_cast<unsigned long long>(at.entry));
    }
    return kOk;
}

void TsEditor::Fail(const char* text) { std::snprintf(failure, sizeof failure, "%s", text); }

void TsEditor::GetError(char* buffer, size_t size) const {
    if (size > 0) std::snprintf(buffer, size, "%s", failure);
}

namespace {

// The time of the first PES with a PTS on either indexed PID from a probe
// offset on, the walk resynchronising where it lands.
struct TimeProbe : WalkConsumer {
    uint32_t videoPid, audioPid;
    int64_t limit;
    bool found = false;
    double time = 0.0;
    bool KeepWalking(int64_t offset) { return offset < limit; }
    bool OnEsStart(const EsPacket& es) {
        if ((es.pid != videoPid && es.pid != audioPid) || es.pid == 0 || !es.inPacket) return true;
        const PesHeader header = ParsePesHeader(es.payload);
        if (!header.ok || !header.timed || !header.hasPts) return true;
        found = true;
        time = static_cast<double>(header.ticks) / PtsTimeline::kTicksPerSecond;
        return false;
    }
};

}  // namespace

bool TsEditor::ProbeAt(int64_t offset, double& time) {
    TimeProbe probe;
    probe.videoPid = reader->VideoPid();
    probe.audioPid = reader->AudioPid();
    probe.limit = kProbeBytes;
    const WalkEnd end =
        reader->WalkFrom(offset, walkBlock.get(), kPacketsPerCopy, probe, reader->PmtPid());
    if (end == WalkEnd::kReadError || !probe.found) return false;
    time = probe.time;
    return true;
}

bool TsEditor::TimesInFileOrder() {
    double latest = 0.0;
    bool any = false;
    for (int64_t k = 0; k <= kOrderProbes; ++k) {
        // The last probe close to the end of the file.
        const int64_t last = fileSize / kOrderProbes * (kOrderProbes - 1);
        const int64_t at = k == kOrderProbes ? std::max(last, fileSize - kBisectGranule)
                                             : fileSize / kOrderProbes * k;
        double time = 0.0;
        if (!ProbeAt(at, time)) continue;
        // Reordering and the streams' offsets from each other stay within
        // the slack; a join, a restarted clock or a wrap don't.
        if (any && time < latest - kOrderSlackSeconds) return false;
        latest = any ? std::max(latest, time) : time;
        any = true;
    }
    return any;
}

int64_t TsEditor::Bisect(double time, bool below) {
    int64_t lo = 0, hi = fileSize;
    while (hi - lo > kBisectGranule) {
        const int64_t mid = lo + (hi - lo) / 2;
        double at = 0.0;
        // A probe that finds no time counts as one at or after `time`.
        if (ProbeAt(mid, at) && at < time) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return below ? lo : hi;
}

bool TsEditor::StartCovered(double startTime) {
    const size_t back = kReorderWindow;
    const bool video = reader->WithVideoIndex([&](IndexEntries v) {
        return v.empty() || (v.size() > back && v[back].time < startTime &&
                             StartKeyFrame(v, startTime).has_value());
    });
    const bool audio = reader->WithAudioIndex([&](IndexEntries a) {
        return a.empty() || (a.size() > back && a[back].time < startTime);
    });
    return video && audio;
}

bool TsEditor::EndCovered(double endTime) {
    const size_t back = kReorderWindow + 1;
    auto covered = [&](IndexEntries e) {
        return e.empty() || (e.size() > back && e[e.size() - back].time >= endTime);
    };
    return reader->WithVideoIndex(covered) && reader->WithAudioIndex(covered);
}

bool TsEditor::IndexAround(double startTime, double endTime) {
    double before = kMarginSeconds, after = kMarginSeconds;
    for (int round = 0; round < kIndexRounds; ++round) {
        // Times that compare with nothing, or lie beyond any, take the file
        // from its start or to its end.
        const double low = startTime - before, high = endTime + after;
        const int64_t from = std::isfinite(low) ? Bisect(low, true) : 0;
        const int64_t to = std::isfinite(high) ? Bisect(high, false) : fileSize;
        if (!reader->ScanPart(from, to) || reader->PartWrapped()) return false;
        if (reader->WithVideoIndex([](IndexEntries e) { return TimesFallBack(e); }) ||
            reader->WithAudioIndex([](IndexEntries e) { return TimesFallBack(e); }))
            return false;
        const bool startDone = from == 0 || StartCovered(startTime);
        const bool endDone = to >= fileSize || EndCovered(endTime);
        if (startDone && endDone) return true;
        if (!startDone) before *= 4;
        if (!endDone) after *= 4;
    }
    return false;
}

long TsEditor::Release() {
    bool closed = true;
    if (outputFile) closed = std::fclose(outputFile) == 0;
    outputFile = nullptr;
    if (reader) reader->Close();
    reader.reset();
    copyPacket.reset();
    walkBlock.reset();
    outputBuffer.reset();  // only once the stream that used it is closed
    return Result(closed);
}

TsEditor::StreamEnd TsEditor::ChooseEnd(IndexEntries entries, double startTime, double endTime) {
    StreamEnd end;
    const size_t at = EndSearch(entries, endTime);
    end.index = static_cast<uint32_t>(at);
    end.counts = AnyInside(entries, at, startTime, endTime);
    // The last entry itself lies before the end: its packets are in.
    end.pastLast = at + 1 == entries.size() && entries[at].time < endTime;
    return end;
}

void TsEditor::SetInterval(double startTime, double endTime) {
    // A part whose times don't run in file order, or whose indexing failed,
    // gives way to the whole index.
    intervalChosen = true;
    if (seeking && !IndexAround(startTime, endTime)) indexFailed = IndexWhole() < 0;
    videoEnd = audioEnd = StreamEnd{0, false, false};
    // The reader runs no scan thread: the indexes hold still between calls.
    bool keyFrame = false;
    reader->WithVideoIndex([&](IndexEntries video) {
        if (video.empty()) return;
        size_t start = 0;
        if (const auto found = StartKeyFrame(video, startTime)) {
            start = *found;
            keyFrame = true;
        } else {
            // No key frame presented at or before the start: the nearest key
            // frame back from the floor entry, else the floor entry itself,
            // unless audio gives a start (below).
            const size_t floor = FloorSearch(video, startTime);
            start = floor;
            for (size_t i = floor + 1; i-- > 0;) {
                if (video[i].key != 0) {
                    start = i;
                    break;
                }
            }
        }
        startStream = Stream::kVideo;
        startIndex = static_cast<uint32_t>(start);
        videoEnd = ChooseEnd(video, startTime, endTime);
    });
    reader->WithAudioIndex([&](IndexEntries audio) {
        if (audio.empty()) return;
        audioEnd = ChooseEnd(audio, startTime, endTime);
        // Every audio frame is an access point: without a key frame at or
        // before the start, or where the video presents nothing inside the
        // interval and audio does, the audio PES at or before the start
        // starts the cut.
        if (!keyFrame || (!videoEnd.counts && audioEnd.counts)) {
            startStream = Stream::kAudio;
            startIndex = static_cast<uint32_t>(FloorSearch(audio, startTime));
        }
    });
    nothingInside = !videoEnd.counts && !audioEnd.counts;
    chosenStart = startTime;
    chosenEnd = endTime;
}

namespace {

// The packets on the way back to the tables that count, as one chunk's
// forward walk met them.
enum class Kind : uint8_t { kPat, kPmt, kClock };
struct Mark {
    Kind kind;
    int64_t at;
};

// Walks one chunk [lo, hi) of the source forward, whole packets found as the
// reader's walker finds them (across damage), and notes its PATs, PMTs and
// clock packets.
template <typename Classify>
struct ChunkMarks : WalkConsumer {
    static constexpr bool kEveryPacket = true;
    // Packets of a walk lie a packet apart at least.
    static constexpr size_t kMost = TsEditor::kWalkBackChunkPackets + 1;

    int64_t lo, hi;
    Classify& classify;
    Mark marks[kMost];
    size_t count = 0;
    int64_t first = -1;  // the chunk's first packet

    ChunkMarks(int64_t from, int64_t to, Classify& c) : lo(from), hi(to), classify(c) {}
    bool OnPacket(const uint8_t* bytes, int64_t offset) {
        const int64_t at = lo + offset;
        if (at >= hi) return false;
        if (first < 0) first = at;
        Kind kind;
        if (classify(PacketView(bytes), at, kind)) marks[count++] = {kind, at};
        return true;
    }
};

// Copies the whole packets of [from, to) as the walker finds them, bytes
// that belong to no packet left out; before `leaveOutBefore`, packets of the
// PID `leaveOut` that carry a payload are left out too.
struct PacketCopy : WalkConsumer {
    static constexpr bool kEveryPacket = true;

    int64_t base;
    int64_t from;
    int64_t to;
    uint32_t leaveOut;
    int64_t leaveOutBefore;
    uint8_t* run;
    size_t capacity;
    std::FILE* out;
    size_t prefix = 0;
    size_t filled = 0;
    bool reachedEnd = false;
    int64_t lastEnd = 0;  // after the last packet met
    bool failed = false;

    void OnPacketStride(uint32_t stride) { prefix = stride - PacketView::kSize; }
    bool OnPacket(const uint8_t* bytes, int64_t offset) {
        const int64_t at = base + offset;
        if (at >= to) {
            reachedEnd = true;
            return false;
        }
        if (at < from) return true;
        const PacketView packet(bytes);
        if (at < leaveOutBefore && packet.Pid() == leaveOut && packet.HasPayload()) return true;
        const size_t stride = prefix + PacketView::kSize;
        if (filled + stride > capacity && !Flush()) return false;
        // A packet found right at the walk's start has no prefix bytes in
        // front of it to copy: those it lacks are written as zeros.
        const size_t missing = offset < static_cast<int64_t>(prefix)
                                   ? prefix - static_cast<size_t>(offset)
                                   : 0;
        std::memset(run + filled, 0, missing);
        std::memcpy(run + filled + missing, bytes - (prefix - missing), stride - missing);
        filled += stride;
        lastEnd = at + static_cast<int64_t>(PacketView::kSize);
        return true;
    }
    bool Flush() {
        if (filled > 0 && std::fwrite(run, 1, filled, out) != filled) failed = true;
        filled = 0;
        return !failed;
    }
};

// Looks for a clock packet among the packets that follow a PES start, up to
// the PID's next PES start.
struct ClockLook : WalkConsumer {
    static constexpr bool kEveryPacket = true;
    uint32_t pid, pcrPid, pmtPid;
    size_t left = TsEditor::kClockAfterPackets;
    bool found = false;
    bool OnPacket(const uint8_t* bytes, int64_t offset) {
        const PacketView packet(bytes);
        if (offset == 0) return true;  // the start packet itself
        // Up to the stream's next PES start.
        if (left-- == 0 || (packet.Pid() == pid && packet.UnitStart())) return false;
        found = packet.Pid() == pcrPid && pcrPid != pmtPid && CarriesPcr(packet);
        return !found;
    }
};

}  // namespace

bool TsEditor::ClockAfterStart(const TsIndexEntry& start, uint32_t pcrPid) {
    if (pcrPid == kNoClockPid) return false;
    const uint32_t pmtPid = reader->PmtPid();
    ClockLook look;
    look.pid = start.pid;
    look.pcrPid = pcrPid;
    look.pmtPid = pmtPid;
    reader->WalkFrom(start.offset, walkBlock.get(), kPacketsPerCopy, look);
    return look.found;
}

long TsEditor::WalkBackToTables(const TsIndexEntry& start, int64_t& groupStart,
                                int64_t& walkFrom) {
    struct Seen {
        bool seen = false;
        int64_t at = 0;
        void Set(int64_t position) {
            seen = true;
            at = position;
        }
    };
    Seen pat, pmt, pcr;
    const uint32_t pmtPid = reader->PmtPid();
    const uint32_t startPcrPid = reader->PcrPidAt(start.offset);
    // Without a clock the group is the PAT and the PMT.
    const bool clockless = startPcrPid == kNoClockPid;
    bool startRead = false, synced = false;
    startRead = reader->WithPacketAt(start.offset, [&](const PacketView& packet) {
        synced = packet.HasSync();
        // The start packet itself may carry the clock.
        if (synced && packet.Pid() == startPcrPid && packet.Pid() != pmtPid && CarriesPcr(packet))
            pcr.Set(start.offset);
    });
    if (!startRead || !synced) return E_FAIL;
    // So may a packet of the start's own frame written after its first one.
    if (!pcr.seen && ClockAfterStart(start, startPcrPid)) pcr.Set(start.offset);
    // A packet on the PCR PID counts as the group's clock packet when it
    // carries a PCR: the muxer's clock packets always do, and where the clock
    // rides on a stream's PID (as other muxers write it) the stream's other
    // packets are no clock packets. The PMT test comes first, so a PID that
    // is both counts as a PMT.
    auto classify = [&](const PacketView& packet, int64_t at, Kind& kind) {
        const uint32_t pid = packet.Pid();
        if (pid == kPatPid) {
            kind = Kind::kPat;
        } else if (pid == pmtPid) {
            kind = Kind::kPmt;
        } else if (pid == reader->PcrPidAt(at) && CarriesPcr(packet)) {
            kind = Kind::kClock;  // on the clock's PID as the map in force there names it
        } else {
            return false;
        }
        return true;
    };
    // The nearest PAT followed by a PMT: the group when no clock is found
    // close enough before it.
    std::optional<int64_t> tables;
    int64_t tablesWalk = 0;
    int64_t hi = start.offset;
    int64_t lowest = start.offset;
    int64_t lowestWalk = start.offset;
    const int64_t chunk = static_cast<int64_t>(kWalkBackChunkPackets * kPacketSize);
    while (hi > 0) {
        const int64_t lo = std::max<int64_t>(0, hi - chunk);
        ChunkMarks<decltype(classify)> marks(lo, hi, classify);
        const WalkEnd end = reader->WalkFrom(lo, walkBlock.get(), kPacketsPerCopy, marks);
        if (end == WalkEnd::kReadError) return E_FAIL;
        if (marks.first >= 0) {
            lowest = marks.first;
            lowestWalk = lo;
        }
        for (size_t i = marks.count; i-- > 0;) {
            const Mark& m = marks.marks[i];
            (m.kind == Kind::kPat ? pat : m.kind == Kind::kPmt ? pmt : pcr).Set(m.at);
            // Each mark holds the lowest position of its kind, so this can
            // only hold right after a PAT.
            if (!(pat.seen && pmt.seen && pat.at < pmt.at)) continue;
            if (clockless || (pcr.seen && pmt.at < pcr.at)) {
                groupStart = pat.at;
                walkFrom = lo;
                return kOk;
            }
            if (!tables) {
                tables = pat.at;
                tablesWalk = lo;
            }
        }
        // A packet that begins before the chunk's first one belongs to the next.
        hi = marks.first >= 0 ? marks.first : lo;
        if (tables && *tables - hi > kClockSearchBytes) break;
    }
    groupStart = tables ? *tables : lowest;
    walkFrom = tables ? tablesWalk : lowestWalk;
    return kOk;
}

long TsEditor::CopyPackets(int64_t walkFrom, int64_t from, int64_t to, uint32_t leaveOut,
                           int64_t leaveOutBefore) {
    if (from >= to) return kOk;
    PacketCopy copy;
    copy.base = walkFrom;
    copy.from = from;
    copy.to = to;
    copy.leaveOut = leaveOut;
    copy.leaveOutBefore = leaveOutBefore;
    copy.run = copyPacket.get();
    copy.capacity = kPacketsPerCopy * kPacketSize;
    copy.out = outputFile;
    const WalkEnd end = reader->WalkFrom(walkFrom, walkBlock.get(), kPacketsPerCopy, copy);
    // Every whole packet that came is written, even before a short file.
    if (!copy.Flush()) {
        Fail("cannot write the destination");
        return E_FAIL;
    }
    // A file that ends before `to` is short (unless `to` is its end).
    if (end == WalkEnd::kReadError || end == WalkEnd::kNoPacket) return E_FAIL;
    if (!copy.reachedEnd && copy.lastEnd < to) {
        std::snprintf(failure, sizeof failure,
                      "the source ends at byte %lld, before the cut's end at byte %lld",
                      static_cast<long long>(copy.lastEnd), static_cast<long long>(to));
        return E_FAIL;
    }
    // A write error may only show when the stream's buffer goes out.
    if (std::fflush(outputFile) != 0) {
        Fail("cannot write the destination");
        return E_FAIL;
    }
    return kOk;
}

namespace {

// Finds where the PES that opens at a stream's last entry ends.
struct PesEnd : WalkConsumer {
    static constexpr bool kEveryPacket = true;
    int64_t base;
    uint32_t pid;
    int64_t end;
    bool OnPacket(const uint8_t* bytes, int64_t offset) {
        const PacketView packet(bytes);
        if (packet.Pid() != pid) return true;
        if (offset > 0 && packet.UnitStart()) return false;
        end = base + offset + static_cast<int64_t>(PacketView::kSize);
        return true;
    }
};

}  // namespace

int64_t TsEditor::EndOfLastEntry(const TsIndexEntry& last) {
    PesEnd look;
    look.base = last.offset;
    look.pid = last.pid;
    look.end = last.offset + kPacket;
    reader->WalkFrom(last.offset, walkBlock.get(), kPacketsPerCopy, look);
    return look.end;
}

int64_t TsEditor::EndOf(const StreamEnd& end, const std::optional<TsIndexEntry>& entry) {
    if (!entry || !end.counts) return -1;
    return end.pastLast ? EndOfLastEntry(*entry) : entry->offset;
}

long TsEditor::Transform() {
    failure[0] = 0;
    const long result = Copy();
    if (result < 0 && failure[0] == 0) Fail("cannot read the source or write the destination");
    return result;
}

long TsEditor::Copy() {
    // Before any interval, entry 0 of each index: of the whole index.
    if (seeking && !intervalChosen) indexFailed = IndexWhole() < 0;
    if (indexFailed) {
        Fail("cannot index the source");
        return E_FAIL;
    }
    // A cut by time where the times jump back could take its stretch from
    // the wrong part of the file: refused rather than guessed.
    if (timesFallBack) {
        Fail(fallBackText);
        return E_FAIL;
    }
    std::optional<TsIndexEntry> start = startStream == Stream::kVideo
                                            ? reader->VideoEntry(startIndex)
                                            : reader->AudioEntry(startIndex);
    // Before any SetInterval on a file without video: audio entry 0.
    if (!start) start = reader->AudioEntry(0);
    const std::optional<TsIndexEntry> videoLast = reader->VideoEntry(videoEnd.index);
    const std::optional<TsIndexEntry> audioLast = reader->AudioEntry(audioEnd.index);
    if (!start || !(videoLast || audioLast)) return kOk;  // no entries: nothing to copy
    // An interval without a frame of either stream is no cut.
    if (nothingInside) {
        std::snprintf(failure, sizeof failure, "no frame between %.1f s and %.1f s", chosenStart,
                      chosenEnd);
        return E_FAIL;
    }
    const int64_t end = std::max(EndOf(videoEnd, videoLast), EndOf(audioEnd, audioLast));
    int64_t from = 0, walkFrom = 0;
    if (WalkBackToTables(*start, from, walkFrom) < 0) {
        std::snprintf(failure, sizeof failure,
                      "the source changed since it was indexed: no packet at byte %lld",
                      static_cast<long long>(start->offset));
        return E_FAIL;
    }
    // Between the group and a video key frame, the video's packets belong to
    // earlier frames, which may refer to pictures before the group: they are
    // left out, the tables, the clock packets and the other streams kept.
    const bool video = startStream == Stream::kVideo;
    return CopyPackets(walkFrom, from, end, video ? start->pid : kNoPid, video ? start->offset : 0);
}

}  // namespace ts188

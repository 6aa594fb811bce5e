#include "edit/ts_editor.h"

#include <algorithm>
#include <new>
#include <optional>

#include "base/result_codes.h"
#include "edit/index_search.h"
#include "read/packet_view.h"

namespace ts188 {

namespace {

constexpr size_t kOutputBufferSize = 1 << 20;
constexpr uint32_t kPatPid = 0x0000;
constexpr int64_t kPacket = static_cast<int64_t>(TsEditor::kPacketSize);
constexpr uint8_t kPcrFlag = 0x10;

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
    if (!copyPacket || !outputBuffer) {
        Release();
        return E_FAIL;
    }
    reader.reset(new (std::nothrow) TsReader);
    // scanMode 1: the indexes are complete and fixed before we go on.
    if (!reader || reader->Open(sourcePath, 1) < 0) {
        Release();
        return E_FAIL;
    }
    outputFile = destinationPath ? std::fopen(destinationPath, "wb") : nullptr;
    if (!outputFile) {
        Release();
        return E_FAIL;
    }
    std::setvbuf(outputFile, outputBuffer.get(), _IOFBF, kOutputBufferSize);
    // The reader runs no scan thread: the indexes hold still from here on.
    timesFallBack = reader->WithVideoIndex([](IndexEntries e) { return TimesFallBack(e); }) ||
                    reader->WithAudioIndex([](IndexEntries e) { return TimesFallBack(e); });
    return kOk;
}

long TsEditor::Release() {
    bool closed = true;
    if (outputFile) closed = std::fclose(outputFile) == 0;
    outputFile = nullptr;
    if (reader) reader->Close();
    reader.reset();
    copyPacket.reset();
    outputBuffer.reset();  // only once the stream that used it is closed
    return Result(closed);
}

void TsEditor::SetInterval(double startTime, double endTime) {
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
        videoEndIndex = static_cast<uint32_t>(EndSearch(video, endTime));
    });
    reader->WithAudioIndex([&](IndexEntries audio) {
        if (audio.empty()) return;
        // Every audio frame is an access point: without a key frame at or
        // before the start, the audio PES at or before it starts the cut.
        if (!keyFrame) {
            startStream = Stream::kAudio;
            startIndex = static_cast<uint32_t>(FloorSearch(audio, startTime));
        }
        audioEndIndex = static_cast<uint32_t>(EndSearch(audio, endTime));
    });
}

long TsEditor::WalkBackToTables(int64_t start, int64_t& groupStart) {
    struct Mark {
        bool seen = false;
        int64_t at = 0;
        void Set(int64_t position) {
            seen = true;
            at = position;
        }
    };
    Mark pat, pmt, pcr;
    const uint32_t pmtPid = reader->PmtPid();
    const int64_t stride = reader->PacketStride();
    const int64_t prefix = stride - kPacket;
    // A packet on the PCR PID counts as the group's clock packet when it
    // carries a PCR: the muxer's clock packets always do, and where the clock
    // rides on a stream's PID (as other muxers write it) the stream's other
    // packets are no clock packets. The start packet itself may be one.
    auto classify = [&](const PacketView& packet, int64_t position, bool startPacket) {
        const uint32_t pid = packet.Pid();
        // The clock's PID as the map in force there names it.
        const uint32_t pcrPid = reader->PcrPidAt(position);
        if (startPacket) {
            if (pid == pcrPid && pid != pmtPid && CarriesPcr(packet)) pcr.Set(position);
            return;
        }
        // The PMT test comes first, so a PID that is both counts as a PMT.
        if (pid == kPatPid) {
            pat.Set(position);
        } else if (pid == pmtPid) {
            pmt.Set(position);
        } else if (pid == pcrPid && CarriesPcr(packet)) {
            pcr.Set(position);
        }
    };
    int64_t position = start;
    bool synced = false;
    bool read = reader->WithPacketAt(position, [&](const PacketView& packet) {
        synced = packet.HasSync();
        if (synced) classify(packet, position, true);
    });
    if (!read || !synced) return E_FAIL;
    // Back while a whole packet (with its prefix) lies before this one.
    while (position - stride - prefix >= 0) {
        position -= stride;
        read = reader->WithPacketAt(position, [&](const PacketView& packet) {
            synced = packet.HasSync();
            if (synced) classify(packet, position, false);
        });
        // A lost sync ends the cut: there is no search for the packets
        // before it.
        if (!read || !synced) return E_FAIL;
        // Each mark holds the lowest position of its kind, so this can only
        // hold right after a PAT.
        if (pat.seen && pmt.seen && pcr.seen && pat.at < pmt.at && pmt.at < pcr.at) break;
    }
    groupStart = position;
    return kOk;
}

bool TsEditor::EarlierFrameInGroup(int64_t groupStart, int64_t start) {
    return reader->WithVideoIndex([&](IndexEntries video) {
        // The index is in file order: the first entry after the group's PAT.
        const auto first = std::upper_bound(
            video.begin(), video.end(), groupStart,
            [](int64_t at, const TsIndexEntry& entry) { return at < entry.offset; });
        return first != video.end() && first->offset < start && first->key == 0;
    });
}

long TsEditor::CopyPackets(int64_t from, int64_t to, uint32_t leaveOut) {
    if (from >= to) return kOk;
    const int64_t stride = reader->PacketStride();
    const int64_t prefix = stride - kPacket;
    const size_t strideBytes = static_cast<size_t>(stride);
    const int64_t runPackets = static_cast<int64_t>(kPacketsPerCopy * kPacketSize / strideBytes);
    uint8_t* run = copyPacket.get();
    // Whole packets of the source, prefix first.
    for (int64_t position = from - prefix; position < to - prefix;) {
        const int64_t left = (to - prefix - position) / stride;
        const size_t packets = static_cast<size_t>(std::min(left, runPackets));
        if (packets == 0) break;  // offsets are whole packets; nothing is left
        const size_t want = packets * strideBytes;
        const size_t got = reader->ReadAt(position, run, want);
        // Every whole packet that came is written, even before a short read.
        const size_t whole = got - got % strideBytes;
        if (leaveOut == kNoPid) {
            if (whole > 0 && std::fwrite(run, 1, whole, outputFile) != whole) return E_FAIL;
        } else if (!WriteAllBut(run, whole, leaveOut)) {
            return E_FAIL;
        }
        if (got < want) return E_FAIL;
        position += static_cast<int64_t>(want);
    }
    // A write error may only show when the stream's buffer goes out.
    return Result(std::fflush(outputFile) == 0);
}

bool TsEditor::WriteAllBut(const uint8_t* run, size_t bytes, uint32_t leaveOut) {
    const size_t stride = reader->PacketStride();
    const size_t prefix = stride - kPacketSize;
    // Runs of the packets kept go out in one write each.
    size_t keptFrom = 0;
    for (size_t at = 0; at <= bytes; at += stride) {
        const bool left = at < bytes && PacketView(run + at + prefix).Pid() == leaveOut;
        if (at < bytes && !left) continue;
        if (at > keptFrom && std::fwrite(run + keptFrom, 1, at - keptFrom, outputFile) != at - keptFrom)
            return false;
        keptFrom = at + stride;
    }
    return true;
}

long TsEditor::Transform() {
    // A cut by time where the times jump back could take its stretch from
    // the wrong part of the file: refused rather than guessed.
    if (timesFallBack) return E_FAIL;
    std::optional<TsIndexEntry> start = startStream == Stream::kVideo
                                            ? reader->VideoEntry(startIndex)
                                            : reader->AudioEntry(startIndex);
    // Before any SetInterval on a file without video: audio entry 0.
    if (!start) start = reader->AudioEntry(0);
    const std::optional<TsIndexEntry> videoEnd = reader->VideoEntry(videoEndIndex);
    const std::optional<TsIndexEntry> audioEnd = reader->AudioEntry(audioEndIndex);
    if (!start || !(videoEnd || audioEnd)) return kOk;  // no entries: nothing to copy
    const int64_t end = std::max(videoEnd ? videoEnd->offset : 0, audioEnd ? audioEnd->offset : 0);
    int64_t from = 0;
    if (WalkBackToTables(start->offset, from) < 0) return E_FAIL;
    // Where the tables don't come right before a key frame (a muxer that
    // writes them on a timer and its clock on the video PID), the group may
    // hold the start of an earlier frame that refers to pictures before it:
    // the video's packets up to the key frame are left out, the tables, the
    // clock's own packets and the other streams kept. Files whose clock has
    // a PID of its own (ours) are cut as one stretch, as they always were.
    if (startStream == Stream::kVideo && reader->PcrPidAt(from) == start->pid &&
        EarlierFrameInGroup(from, start->offset)) {
        const long copied = CopyPackets(from, start->offset, start->pid);
        if (copied < 0) return copied;
        from = start->offset;
    }
    return CopyPackets(from, end);
}

}  // namespace ts188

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

// The offset of an entry; 0 for a number that the index doesn't hold (an
// empty index above all).
int64_t OffsetOf(const std::optional<TsIndexEntry>& entry) { return entry ? entry->offset : 0; }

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
    reader->WithVideoIndex([&](IndexEntries video) {
        if (video.empty()) return;
        const size_t floor = FloorSearch(video, startTime);
        size_t start = floor;
        // Back to the nearest key frame; without one, the floor entry itself.
        for (size_t i = floor + 1; i-- > 0;) {
            if (video[i].key != 0) {
                start = i;
                break;
            }
        }
        videoStartIndex = static_cast<uint32_t>(start);
        videoEndIndex = static_cast<uint32_t>(CeilingSearch(video, endTime));
    });
    reader->WithAudioIndex([&](IndexEntries audio) {
        if (!audio.empty()) audioEndIndex = static_cast<uint32_t>(CeilingSearch(audio, endTime));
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
    const uint32_t pcrPid = reader->PcrPid();
    int64_t position = start;
    while (position > 0) {
        position -= kPacket;
        bool synced = false;
        const bool read = reader->WithPacketAt(position, [&](const PacketView& packet) {
            synced = packet.HasSync();
            if (!synced) return;
            // The PMT test comes first, so a PID that is both counts as a PMT.
            const uint32_t pid = packet.Pid();
            if (pid == kPatPid) {
                pat.Set(position);
            } else if (pid == pmtPid) {
                pmt.Set(position);
            } else if (pid == pcrPid) {
                pcr.Set(position);
            }
        });
        if (!read || !synced) return E_FAIL;
        // Each mark holds the lowest position of its kind, so this can only
        // hold right after a PAT.
        if (pat.seen && pmt.seen && pcr.seen && pat.at < pmt.at && pmt.at < pcr.at) break;
    }
    groupStart = position;
    return kOk;
}

long TsEditor::CopyPackets(int64_t from, int64_t to) {
    if (from >= to) return kOk;
    uint8_t* run = copyPacket.get();
    for (int64_t position = from; position < to;) {
        const int64_t left = (to - position) / kPacket;
        const size_t packets =
            static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(kPacketsPerCopy)));
        if (packets == 0) break;  // offsets are whole packets; nothing is left
        const size_t want = packets * kPacketSize;
        const size_t got = reader->ReadAt(position, run, want);
        // Every whole packet that came is written, even before a short read.
        const size_t whole = got - got % kPacketSize;
        if (whole > 0 && std::fwrite(run, 1, whole, outputFile) != whole) return E_FAIL;
        if (got < want) return E_FAIL;
        position += static_cast<int64_t>(want);
    }
    // A write error may only show when the stream's buffer goes out.
    return Result(std::fflush(outputFile) == 0);
}

long TsEditor::Transform() {
    const int64_t start = OffsetOf(reader->VideoEntry(videoStartIndex));
    const int64_t videoEnd = OffsetOf(reader->VideoEntry(videoEndIndex));
    const int64_t audioEnd = OffsetOf(reader->AudioEntry(audioEndIndex));
    int64_t from = 0;
    if (WalkBackToTables(start, from) < 0) return E_FAIL;
    return CopyPackets(from, std::max(videoEnd, audioEnd));
}

}  // namespace ts188

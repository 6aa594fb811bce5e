// The one sequential pass that builds the video and audio indexes.
#include <algorithm>
#include <new>

#include "base/result_codes.h"
#include "platform/file_io.h"
#include "read/key_frame_detect.h"
#include "read/parse_pat.h"
#include "read/parse_pes_header.h"
#include "read/parse_pmt.h"
#include "read/stream_table.h"
#include "read/ts_reader.h"

namespace ts188 {

namespace {

constexpr uint32_t kPatPid = 0x0000;
constexpr uint32_t kStreamTypeMpegAudio = 0x03;
constexpr uint32_t kStreamTypeAacAdts = 0x0F;
constexpr uint8_t kVideoStreamId = 0xE0;
constexpr uint8_t kAudioStreamId = 0xC0;

// The PES header of a start packet, after the adaptation field; false when a
// length points past the packet.
bool PesStart(const PacketView& packet, ByteSpan& pes, PesHeader& header) {
    if (!packet.Bytes(PacketView::kHeaderSize + packet.AdaptationSkip(), pes)) return false;
    header = ParsePesHeader(pes);
    return header.ok;
}

template <typename Entries>
bool Append(Lock& lock, Entries& index, uint32_t& count, const TsIndexEntry& entry) {
    Hold<Lock> hold(lock);
    try {
        index.push_back(entry);
    } catch (const std::bad_alloc&) {
        return false;
    }
    ++count;
    return true;
}

}  // namespace

long TsReader::ScanIndex() {
    long result = kOk;
    int64_t offset = 0;
    uint32_t pointerField = 0;
    uint8_t* block = scanPacket.get();
    bool more = !AtEnd(scanFile);
    // Packets are read a block at a time and walked one by one: the same
    // packets, in the same order, with the same end, as single 188-byte reads.
    while (more) {
        const size_t got = ReadUnlocked(block, kScanBlockPackets * kPacketSize, scanFile);
        const size_t packets = got / kPacketSize;
        more = got == kScanBlockPackets * kPacketSize && !AtEnd(scanFile);
        for (size_t i = 0; i < packets; ++i) {
            if (stopScan.load(std::memory_order_relaxed)) {
                more = false;
                break;
            }
            if (!ScanPacket(block + i * kPacketSize, offset, pointerField)) {
                result = E_FAIL;
                more = false;
                break;
            }
            offset += static_cast<int64_t>(kPacketSize);
        }
        if (result == kOk && !more && !stopScan.load(std::memory_order_relaxed)) {
            // A piece shorter than a packet at the end, or a read error.
            if (got % kPacketSize != 0 || std::ferror(scanFile)) result = E_FAIL;
        }
    }
    scannedDuration = std::max(lastVideoTime - firstVideoTime, lastAudioTime - firstAudioTime);
    EndScan();
    return result;
}

// One packet of the scan; false ends the scan with a failure.
bool TsReader::ScanPacket(const uint8_t* bytes, int64_t offset, uint32_t& pointerField) {
    if (bytes[0] != 0x47) return false;  // no search for the next sync byte
    const PacketView packet(bytes);
    if (packet.UnitStart()) packet.PointerField(pointerField);
    const uint32_t pid = packet.Pid();
    // The elementary streams come before the PCR PID, so that a stream that
    // also carries the clock is indexed; PCR packets add nothing.
    if (pid == kPatPid) {
        if (pmtPid == 0) TakePat(packet, pointerField);
    } else if (pid == pmtPid) {
        TakePmt(packet, pointerField);
    } else if (pid == videoPid.load(std::memory_order_relaxed)) {
        if (packet.UnitStart()) return IndexVideo(packet, offset);
    } else if (pid == audioPid.load(std::memory_order_relaxed)) {
        if (packet.UnitStart()) return IndexAudio(packet, offset);
    }
    return true;
}

void TsReader::TakePat(const PacketView& packet, uint32_t pointerField) {
    ByteSpan section;
    if (!packet.SectionStart(pointerField, section)) return;
    if (const auto pid = ParsePat(section)) pmtPid = *pid;
}

void TsReader::TakePmt(const PacketView& packet, uint32_t pointerField) {
    ByteSpan section;
    if (!packet.SectionStart(pointerField, section)) return;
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

bool TsReader::IndexVideo(const PacketView& packet, int64_t offset) {
    ByteSpan pes;
    PesHeader header;
    if (!PesStart(packet, pes, header)) return true;  // passed over
    if (header.timed) TakeTime(header.streamId, header.time);
    if (firstVideoPending) {
        firstVideoTime = lastVideoTime;
        firstVideoPending = 0;
    }
    // Only this first packet's elementary stream bytes are searched.
    const int32_t key = DetectKeyFrame(videoStreamType, EsData(pes, header));
    if (!Append(videoIndexLock, videoIndex, videoCount, TsIndexEntry{lastVideoTime, offset, key}))
        return false;
    videoAppended.NotifyAll();
    return true;
}

bool TsReader::IndexAudio(const PacketView& packet, int64_t offset) {
    ByteSpan pes;
    PesHeader header;
    if (!PesStart(packet, pes, header)) return true;  // passed over
    if (header.timed) TakeTime(header.streamId, header.time);
    if (firstAudioPending) {
        firstAudioTime = lastAudioTime;
        firstAudioPending = 0;
    }
    return Append(audioIndexLock, audioIndex, audioCount, TsIndexEntry{lastAudioTime, offset, 0});
}

}  // namespace ts188

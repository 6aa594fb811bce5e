// One pass over a file of transport packets, shared by the index scan, the
// stereoscopic probe and the info command. The walker reads the file in
// blocks, splits each packet through PacketView (so every length taken from
// the stream is checked in one place), follows the program's tables and
// hands the consumer what it met: PAT and PMT sections and the packets of
// the other PIDs, PES starts and, for a consumer that asks, continuations.
//
// Everything about how the file is cut into packets lives here, so the
// consumers only see whole packets: the block reads; finding the first
// packet of a file that starts mid-packet or with garbage, and finding the
// next one after a position without the sync byte (a sync byte confirmed by
// sync bytes one and two packet lengths on, or by the end of the file); the
// packet stride (188, or 192 for packets behind a 4-byte prefix); a short
// last packet (passed over: a file still being written reads up to its last
// whole packet); packets that carry nothing (transport_error_indicator set,
// or no payload).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "read/packet_view.h"

namespace ts188 {

// How a walk ended.
enum class WalkEnd {
    kEndOfFile,  // every packet found was walked; bytes between them or after the last were passed over
    kStopped,    // the consumer asked to stop
    kNoPacket,   // the file holds bytes but not one whole packet
    kReadError,
};

// A table section as it starts in one packet: from table_id to the end of
// the packet (sections are taken whole from the packet they start in).
struct TableSection {
    ByteSpan bytes;
    int64_t offset;  // of the packet in the file
};

// A packet on a PID that is neither the PAT's nor the followed PMT's.
struct EsPacket {
    PacketView packet;
    uint32_t pid;
    int64_t offset;  // of the 188-byte packet in the file
    // After the header and, with adaptation_field_control 3, the adaptation
    // field. Empty and `inPacket` false when the adaptation field runs past
    // the packet.
    ByteSpan payload;
    bool inPacket;
};

// The do-nothing consumer; a consumer derives from it and hides what it
// needs. Every event returns false to end the walk (WalkEnd::kStopped).
struct WalkConsumer {
    // Whether OnEsContinuation is called at all: a consumer that looks at
    // PES starts only pays nothing for the packets in between.
    static constexpr bool kContinuations = false;
    // With continuations: whether this packet's continuation is wanted,
    // asked before anything else is done with it.
    bool WantsContinuation(uint32_t) const { return true; }
    // Whether OnPacket is called: for a consumer that wants every packet as
    // it stands (the editor's copy), whatever it carries.
    static constexpr bool kEveryPacket = false;
    // Every packet found, before anything else is done with it: its 188
    // bytes at `bytes`, with the stride - 188 bytes before them (the prefix
    // of a 192-byte packet) in the block too.
    bool OnPacket(const uint8_t*, int64_t) { return true; }
    // Once, when the first packet is found: 188, or 192 for prefixed packets.
    void OnPacketStride(uint32_t) {}
    // Before each packet, with its offset.
    bool KeepWalking(int64_t) { return true; }
    // A PAT section while no program is followed yet; `pmtPid` is the PID
    // the walker now follows as the program's map (0: still none).
    bool OnPat(const TableSection&, uint32_t) { return true; }
    // Every packet on the followed PMT PID, unit start or not: the section
    // begins after the pointer_field last seen in a unit start packet.
    bool OnPmt(const TableSection&) { return true; }
    // A packet with payload_unit_start_indicator set.
    bool OnEsStart(const EsPacket&) { return true; }
    bool OnEsContinuation(const EsPacket&) { return true; }
};

class StreamWalker {
  public:
    static constexpr uint32_t kPatPid = 0x0000;
    static constexpr uint32_t kStride = PacketView::kSize;
    static constexpr uint32_t kPrefixedStride = PacketView::kSize + 4;
    // The block must hold a packet and the two sync bytes that confirm it.
    static constexpr size_t kMinBlockPackets = 3;

    // Reads `file` from where it stands, into `block`, which holds
    // `blockPackets` 188-byte packets (at least kMinBlockPackets). Offsets
    // count from 0 at that position.
    StreamWalker(std::FILE* file, uint8_t* block, size_t blockPackets)
        : file_(file), block_(block), blockBytes_(blockPackets * PacketView::kSize) {}

    template <typename Consumer>
    WalkEnd Run(Consumer& consumer);

    // Follows `pid` as the program's map from the start, as if a PAT had
    // named it (a walk that starts in the middle of a file whose PAT is known).
    void FollowPmt(uint32_t pid) { pmtPid_ = pid; }
    // The PMT PID the walk follows; 0 while no PAT has named a program.
    uint32_t PmtPid() const { return pmtPid_; }
    // 188 or 192 once the first packet is found; 0 before.
    uint32_t Stride() const { return stride_; }
    // Bytes that belonged to no packet walked: garbage in front, between
    // packets after a lost sync byte, a short last packet.
    uint64_t PassedOver() const { return passedOver_; }
    // Times the sync byte was missing where the next packet should stand.
    uint64_t LostSync() const { return lostSync_; }

  private:
    enum class Found { kYes, kNo, kNeedMore };

    template <typename Consumer>
    bool Packet(const uint8_t* bytes, int64_t offset, Consumer& consumer);
    // Looks for the first confirmed sync byte at or after `from_` in
    // block_[0, end); the position in `at`, the stride in stride_. kNeedMore
    // when the block ends before it can tell (from_ is then where to go on).
    Found Search(size_t end, bool atEof, size_t& at);
    Found Confirm(size_t at, uint32_t stride, size_t end, bool atEof) const;
    // Moves the bytes from `keep` to the front and fills the block behind
    // them; false at the end of the file.
    bool Refill(size_t keep, size_t& end, int64_t& base);
    // The PAT's program: the first entry with a program_number other than 0.
    void TakePat(ByteSpan section);
    bool AtError() const;

    std::FILE* file_;
    uint8_t* block_;
    size_t blockBytes_;
    uint32_t stride_ = 0;
    size_t from_ = 0;  // where the sync search goes on, within the block
    uint64_t passedOver_ = 0;
    uint64_t lostSync_ = 0;
    uint32_t pmtPid_ = 0;
    // The pointer_field of the latest unit start packet, whatever its PID:
    // a PMT packet without unit start takes its section from there.
    uint32_t pointerField_ = 0;
};

template <typename Consumer>
WalkEnd StreamWalker::Run(Consumer& consumer) {
    size_t end = 0;    // bytes of the block in use
    int64_t base = 0;  // file offset of block_[0]
    size_t pos = 0;    // where the next packet's sync byte stands, while synced
    size_t skipFrom = 0;  // while searching: the first byte passed over
    bool synced = false;
    bool anyPacket = false;
    bool atEof = !Refill(0, end, base);
    for (;;) {
        if (synced) {
            // The hot loop: whole packets in a row.
            while (pos + PacketView::kSize <= end) {
                const uint8_t* bytes = block_ + pos;
                if (bytes[0] != 0x47) {
                    synced = false;
                    ++lostSync_;
                    skipFrom = pos;
                    from_ = pos + 1;
                    break;
                }
                const int64_t offset = base + static_cast<int64_t>(pos);
                if (!consumer.KeepWalking(offset)) return WalkEnd::kStopped;
                anyPacket = true;
                if constexpr (Consumer::kEveryPacket) {
                    if (!consumer.OnPacket(bytes, offset)) return WalkEnd::kStopped;
                }
                if (!Packet(bytes, offset, consumer)) return WalkEnd::kStopped;
                pos += stride_;
            }
            if (synced) {
                // The block ends inside the next packet (or its prefix).
                if (atEof) {
                    if (pos < end) passedOver_ += end - pos;  // a short last packet
                    if (AtError()) return WalkEnd::kReadError;
                    return anyPacket ? WalkEnd::kEndOfFile : WalkEnd::kNoPacket;
                }
                // The packet's prefix stays with it.
                const size_t own = stride_ - PacketView::kSize;
                size_t keep = pos < end ? pos : end;
                keep = keep > own ? keep - own : 0;
                atEof = !Refill(keep, end, base);
                pos -= keep;
                continue;
            }
        }
        const bool first = stride_ == 0;
        size_t at = 0;
        const Found found = Search(end, atEof, at);
        if (found == Found::kYes) {
            // Behind a prefix, the 4 bytes in front of a packet are its own.
            const size_t own = stride_ - PacketView::kSize;
            const size_t gap = at - skipFrom;
            passedOver_ += gap > own ? gap - own : 0;
            if (first) consumer.OnPacketStride(stride_);
            pos = at;
            synced = true;
            continue;
        }
        if (found == Found::kNeedMore && !atEof) {
            // A prefix's bytes stay with the packet they may belong to.
            const size_t prefix = kPrefixedStride - PacketView::kSize;
            size_t keep = from_ >= prefix ? from_ - prefix : 0;
            if (keep < skipFrom) keep = skipFrom;
            passedOver_ += keep - skipFrom;
            skipFrom = 0;
            from_ -= keep;
            atEof = !Refill(keep, end, base);
            continue;
        }
        // No packet follows.
        passedOver_ += end - skipFrom;
        if (AtError()) return WalkEnd::kReadError;
        return anyPacket || base + static_cast<int64_t>(end) == 0 ? WalkEnd::kEndOfFile
                                                                    : WalkEnd::kNoPacket;
    }
}

template <typename Consumer>
bool StreamWalker::Packet(const uint8_t* bytes, int64_t offset, Consumer& consumer) {
    const PacketView packet(bytes);
    // A packet that says it is damaged, or carries only an adaptation field,
    // holds nothing for anyone.
    if (packet.TransportError() || !packet.HasPayload()) return true;
    const bool unitStart = packet.UnitStart();
    const uint32_t pid = packet.Pid();
    if constexpr (Consumer::kContinuations) {
        if (!unitStart && pid != kPatPid && pid != pmtPid_ && !consumer.WantsContinuation(pid))
            return true;
    }
    if (unitStart) packet.PointerField(pointerField_);
    if (pid == kPatPid) {
        if (pmtPid_ != 0) return true;  // the program is chosen; later PATs change nothing
        TableSection section{{}, offset};
        if (!packet.SectionStart(pointerField_, section.bytes)) return true;
        TakePat(section.bytes);
        return consumer.OnPat(section, pmtPid_);
    }
    if (pid == pmtPid_) {
        TableSection section{{}, offset};
        if (!packet.SectionStart(pointerField_, section.bytes)) return true;
        return consumer.OnPmt(section);
    }
    if (!unitStart && !Consumer::kContinuations) return true;
    EsPacket es{packet, pid, offset, {}, false};
    es.inPacket = packet.Bytes(PacketView::kHeaderSize + packet.AdaptationSkip(), es.payload);
    if (unitStart) return consumer.OnEsStart(es);
    if constexpr (Consumer::kContinuations) return consumer.OnEsContinuation(es);
    return true;
}

}  // namespace ts188

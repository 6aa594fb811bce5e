// One pass over a file of transport packets, shared by the index scan, the
// stereoscopic probe and the info command. The walker reads the file in
// blocks, splits each packet through PacketView (so every length taken from
// the stream is checked in one place), follows the program's tables and
// hands the consumer what it met: PAT and PMT sections and the packets of
// the other PIDs, PES starts and, for a consumer that asks, continuations.
//
// Everything about how the file is cut into packets (the block reads, the
// sync byte, a short last packet, the packet stride) and which program's map
// is followed lives here, so the consumers only see whole packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "read/packet_view.h"

namespace ts188 {

// How a walk ended.
enum class WalkEnd {
    kEndOfFile,      // at a packet boundary: every byte was part of a whole packet
    kStopped,        // the consumer asked to stop
    kLostSync,       // a packet without the sync byte; there is no search for the next
    kPartialPacket,  // the file ends inside a packet (the whole ones before it were walked)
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
    int64_t offset;  // of the packet in the file
    // After the header and, with adaptation_field_control 3, the adaptation
    // field; for the other controls the payload is taken to follow the
    // header. Empty and `inPacket` false when the adaptation field runs past
    // the packet.
    ByteSpan payload;
    bool inPacket;
};

// The do-nothing consumer; a consumer derives from it and hides what it
// needs. Every event returns false to end the walk (WalkEnd::kStopped).
struct WalkConsumer {
    // Whether OnEsContinuation is called at all: the index scan, which looks
    // at PES starts only, pays nothing for the packets in between.
    static constexpr bool kContinuations = false;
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

    // Reads `file` from where it stands, `blockPackets` packets at a time
    // into `block`, which holds that many packets. Offsets count from 0 at
    // that position.
    StreamWalker(std::FILE* file, uint8_t* block, size_t blockPackets)
        : file_(file), block_(block), blockBytes_(blockPackets * PacketView::kSize) {}

    template <typename Consumer>
    WalkEnd Run(Consumer& consumer);

    // The PMT PID the walk follows; 0 while no PAT has named a program.
    uint32_t PmtPid() const { return pmtPid_; }

  private:
    template <typename Consumer>
    bool Packet(const uint8_t* bytes, int64_t offset, Consumer& consumer);
    // Fills the block as far as the file goes.
    size_t ReadBlock();
    // The PAT's program: the last entry with a program_number other than 0.
    void TakePat(ByteSpan section);
    bool AtError() const;

    std::FILE* file_;
    uint8_t* block_;
    size_t blockBytes_;
    uint32_t pmtPid_ = 0;
    // The pointer_field of the latest unit start packet, whatever its PID:
    // a PMT packet without unit start takes its section from there.
    uint32_t pointerField_ = 0;
};

template <typename Consumer>
WalkEnd StreamWalker::Run(Consumer& consumer) {
    int64_t offset = 0;
    for (;;) {
        const size_t got = ReadBlock();
        // The whole packets first, in order: the consumer may have its answer
        // before a short last packet.
        const size_t packets = got / PacketView::kSize;
        for (size_t i = 0; i < packets; ++i) {
            if (!consumer.KeepWalking(offset)) return WalkEnd::kStopped;
            const uint8_t* bytes = block_ + i * PacketView::kSize;
            if (bytes[0] != 0x47) return WalkEnd::kLostSync;
            if (!Packet(bytes, offset, consumer)) return WalkEnd::kStopped;
            offset += static_cast<int64_t>(PacketView::kSize);
        }
        if (got % PacketView::kSize != 0) return WalkEnd::kPartialPacket;
        if (got < blockBytes_) return AtError() ? WalkEnd::kReadError : WalkEnd::kEndOfFile;
    }
}

template <typename Consumer>
bool StreamWalker::Packet(const uint8_t* bytes, int64_t offset, Consumer& consumer) {
    const PacketView packet(bytes);
    const bool unitStart = packet.UnitStart();
    if (unitStart) packet.PointerField(pointerField_);
    const uint32_t pid = packet.Pid();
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

// The stereoscopic probe's one pass over the file.
#include "base/result_codes.h"
#include "platform/file_io.h"
#include "probe/nal_search.h"
#include "probe/pes_gatherer.h"
#include "probe/ts_3d_probe.h"
#include "read/parse_pat.h"

namespace ts188 {

namespace {

constexpr uint32_t kPatPid = 0x0000;
constexpr uint32_t kStreamTypeH264 = 0x1B;

// Fills `buffer` as far as the file goes; fewer bytes only at its end or on
// an error.
size_t ReadRun(std::FILE* file, uint8_t* buffer, size_t size) {
    size_t got = 0;
    while (got < size) {
        const size_t n = ReadUnlocked(buffer + got, size - got, file);
        if (n == 0) break;
        got += n;
    }
    return got;
}

}  // namespace

long Ts3DProbe::Scan(int& answer) {
    answer = 0;
    PesGatherer gatherer(pesBuffer.get(), kPesBufferSize);
    PrefixNalSearch search;
    uint8_t* run = probePacket.get();
    uint32_t pointerField = 0;
    for (;;) {
        const size_t got = ReadRun(probeFile, run, kPacketBufferSize);
        // Whole packets first, in order: an answer may come before a short
        // last packet.
        const size_t packets = got / PacketView::kSize;
        for (size_t i = 0; i < packets; ++i) {
            const PacketView packet(run + i * PacketView::kSize);
            if (!packet.HasSync()) return E_FAIL;  // no search for the next sync byte
            if (packet.UnitStart()) packet.PointerField(pointerField);
            const uint32_t pid = packet.Pid();
            // The video PID is tested before the PCR PID, so video that
            // carries the clock is still searched; PCR packets add nothing.
            if (pid == kPatPid) {
                if (pmtPid == 0) TakePat(packet, pointerField);
            } else if (pid == pmtPid) {
                TakePmt(packet, pointerField);
            } else if (pid == videoPid) {
                if (TakeVideo(packet, gatherer, search, answer)) return kOk;
            }
        }
        if (got % PacketView::kSize != 0) return E_FAIL;  // a short last packet
        if (got < kPacketBufferSize) return std::ferror(probeFile) ? E_FAIL : kOk;
    }
}

void Ts3DProbe::TakePat(const PacketView& packet, uint32_t pointerField) {
    ByteSpan section;
    if (!packet.SectionStart(pointerField, section)) return;
    if (const auto pid = ParsePat(section)) pmtPid = *pid;
}

void Ts3DProbe::TakePmt(const PacketView& packet, uint32_t pointerField) {
    ByteSpan section;
    if (!packet.SectionStart(pointerField, section)) return;
    ParsePmt(section);
    for (uint32_t slot = 0; slot < streamCount; ++slot) {
        if (streamTypes[slot] == kStreamTypeH264) videoPid = streamPids[slot];
    }
}

bool Ts3DProbe::TakeVideo(const PacketView& packet, PesGatherer& gatherer, PrefixNalSearch& search,
                          int& answer) {
    if (packet.UnitStart()) {
        // The previous PES packet is complete: its search runs to the end.
        if (const auto found = search.Run(gatherer.Gathered(), true)) {
            answer = *found;
            return true;
        }
        gatherer.Begin();
        search.Reset();
    }
    // Searched as far as it can be while the bytes are fresh; an answer
    // found here still waits for the next PES start.
    if (gatherer.Add(packet)) search.Run(gatherer.Gathered(), false);
    return false;
}

}  // namespace ts188

// The stereoscopic probe's one pass over the file.
#include "api/result_codes.h"
#include "platform/file_io.h"
#include "probe/nal_search.h"
#include "probe/pes_gatherer.h"
#include "probe/ts_3d_probe.h"
#include "read/parse_pat.h"

namespace ts188 {

namespace {
constexpr uint32_t kPatPid = 0x0000;
constexpr uint32_t kStreamTypeH264 = 0x1B;
}  // namespace

long Ts3DProbe::Scan(int& answer) {
    answer = 0;
    PesGatherer gatherer(pesBuffer.get(), kPesBufferSize);
    uint8_t* bytes = probePacket.get();
    uint32_t pointerField = 0;
    while (!AtEnd(probeFile)) {
        const size_t got = ReadUnlocked(bytes, PacketView::kSize, probeFile);
        if (got == 0) return std::ferror(probeFile) ? E_FAIL : kOk;
        if (got < PacketView::kSize || bytes[0] != 0x47) return E_FAIL;
        const PacketView packet(bytes);
        if (packet.UnitStart()) pointerField = packet.PointerField();
        const uint32_t pid = packet.Pid();
        // The video PID is tested before the PCR PID, so video that carries
        // the clock is still searched; PCR packets add nothing.
        if (pid == kPatPid) {
            if (pmtPid == 0) TakePat(packet, pointerField);
        } else if (pid == pmtPid) {
            TakePmt(packet, pointerField);
        } else if (pid == videoPid) {
            if (TakeVideo(packet, gatherer, answer)) return kOk;
        }
    }
    return kOk;
}

void Ts3DProbe::TakePat(const PacketView& packet, uint32_t pointerField) {
    ByteSpan section;
    if (!packet.Bytes(PacketView::kHeaderSize + 1 + pointerField, section)) return;
    if (const auto pid = ParsePat(section)) pmtPid = *pid;
}

void Ts3DProbe::TakePmt(const PacketView& packet, uint32_t pointerField) {
    ByteSpan section;
    if (!packet.Bytes(PacketView::kHeaderSize + 1 + pointerField, section)) return;
    ParsePmt(section);
    for (uint32_t slot = 0; slot < streamCount; ++slot) {
        if (streamTypes[slot] == kStreamTypeH264) videoPid = streamPids[slot];
    }
}

bool Ts3DProbe::TakeVideo(const PacketView& packet, PesGatherer& gatherer, int& answer) {
    if (packet.UnitStart()) {
        // The previous PES packet is complete: search it before it goes.
        if (const auto found = SearchPrefixNal(gatherer.Gathered())) {
            answer = *found;
            return true;
        }
        gatherer.Begin();
    }
    gatherer.Add(packet);
    return false;
}

}  // namespace ts188

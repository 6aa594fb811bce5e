// The stereoscopic probe's one pass over the file.
#include "base/result_codes.h"
#include "probe/nal_search.h"
#include "probe/pes_gatherer.h"
#include "probe/ts_3d_probe.h"
#include "read/stream_walker.h"

namespace ts188 {

namespace {
constexpr uint32_t kStreamTypeH264 = 0x1B;
}  // namespace

// The probe's side of the walk: PMTs name the H.264 PID, whose packets, PES
// starts and continuations alike, are gathered and searched.
struct Ts3DProbe::ScanConsumer : WalkConsumer {
    static constexpr bool kContinuations = true;

    Ts3DProbe& probe;
    PesGatherer gatherer;
    PrefixNalSearch search;
    int& answer;
    bool answered = false;

    ScanConsumer(Ts3DProbe& p, int& a)
        : probe(p), gatherer(p.pesBuffer.get(), kPesBufferSize), answer(a) {}

    bool OnPat(const TableSection&, uint32_t pmtPid) {
        probe.pmtPid = pmtPid;
        return true;
    }
    bool OnPmt(const TableSection& section) {
        probe.TakePmt(section.bytes);
        return true;
    }
    // The video PID is told apart before the PCR PID would be, so video that
    // carries the clock is still searched; PCR packets add nothing.
    bool OnEsStart(const EsPacket& es) { return Take(es); }
    bool OnEsContinuation(const EsPacket& es) { return Take(es); }
    bool Take(const EsPacket& es) {
        if (es.pid != probe.videoPid) return true;
        answered = probe.TakeVideo(es.packet, gatherer, search, answer);
        return !answered;
    }
};

long Ts3DProbe::Scan(int& answer) {
    answer = 0;
    StreamWalker walker(probeFile, probePacket.get(), kPacketsPerRead);
    ScanConsumer consumer(*this, answer);
    switch (walker.Run(consumer)) {
        case WalkEnd::kEndOfFile:  // damage and a short last packet passed over
        case WalkEnd::kStopped:    // the answer came
            return kOk;
        case WalkEnd::kNoPacket:
        case WalkEnd::kReadError:
            break;
    }
    return E_FAIL;
}

void Ts3DProbe::TakePmt(ByteSpan section) {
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

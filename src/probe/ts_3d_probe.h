// Whether a stream file carries stereoscopic H.264 video: a scanner of its
// own that gathers each video PES packet and looks for the first prefix NAL
// unit. Lives for one call; builds no index.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "read/packet_view.h"
#include "read/stream_table.h"

namespace ts188 {

class PesGatherer;
class PrefixNalSearch;

class Ts3DProbe {
  public:
    // Packets are read a run at a time into `probePacket`, straight from the
    // file: a run that stays in the cache, and no second copy through a
    // stream buffer.
    static constexpr size_t kPacketsPerRead = 348;
    static constexpr size_t kPacketBufferSize = kPacketsPerRead * PacketView::kSize;
    static constexpr size_t kPesBufferSize = 3600000;
    static constexpr uint32_t kStreamSlots = 2;

    Ts3DProbe() = default;
    Ts3DProbe(const Ts3DProbe&) = delete;
    Ts3DProbe& operator=(const Ts3DProbe&) = delete;
    ~Ts3DProbe() { Close(); }

    // 0 or E_FAIL; on failure nothing stays open.
    long Open(const char* path);
    // 0 or E_FAIL (a short read, a packet without sync byte); `answer` is 1
    // for multiview video, else 0.
    long Scan(int& answer);
    void Close();

  private:
    struct ScanConsumer;

    // Reads one PMT section into pcrPid and the stream table; a pair that
    // finds no free slot is dropped.
    void ParsePmt(ByteSpan section);
    void TakePmt(ByteSpan section);
    // True when the search of the PES packet that this one ends gave an answer.
    bool TakeVideo(const PacketView& packet, PesGatherer& gatherer, PrefixNalSearch& search,
                   int& answer);

    uint32_t pmtPid = 0;
    uint32_t pcrPid = 0;
    uint32_t streamTypes[kStreamSlots] = {kNoStream, kNoStream};
    uint32_t streamPids[kStreamSlots] = {kNoStream, kNoStream};
    uint32_t streamCount = 0;
    uint32_t videoPid = 0;
    std::FILE* probeFile = nullptr;
    std::unique_ptr<uint8_t[]> probePacket;  // a run of whole packets
    std::unique_ptr<uint8_t[]> pesBuffer;
};

// The whole probe: open, scan, close. `answer` is 0 after any failure.
long ProbeStereoscopic(const char* path, int& answer);

}  // namespace ts188

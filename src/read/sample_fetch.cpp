// Reading one indexed PES packet back from sampleFile.
#include <cstring>

#include "base/result_codes.h"
#include "platform/file_io.h"
#include "read/parse_pes_header.h"
#include "read/ts_reader.h"

namespace ts188 {

namespace {
constexpr uint64_t kMaxSampleBytes = 0xFFFFFFFFu;
}  // namespace

// One stream's share of the reader, as a fetch uses it.
struct TsReader::FetchStream {
    Lock& lock;
    std::vector<TsIndexEntry>& index;
    uint32_t& count;
    const std::atomic<uint32_t>& pid;  // read under the lock: set before the first entry
    uint8_t* packet;
    int32_t& started;
};

long TsReader::FetchVideoSample(uint32_t index, uint8_t* buffer, uint64_t* size, double* time,
                                int32_t* key) {
    FetchStream s{videoIndexLock, videoIndex,        videoCount,
                  videoPid,       videoPacket.get(), videoFetchStarted};
    return Fetch(s, index, buffer, size, time, key, true);
}

long TsReader::FetchAudioSample(uint32_t index, uint8_t* buffer, uint64_t* size, double* time) {
    FetchStream s{audioIndexLock, audioIndex,        audioCount,
                  audioPid,       audioPacket.get(), audioFetchStarted};
    return Fetch(s, index, buffer, size, time, nullptr, false);
}

long TsReader::Fetch(FetchStream& s, uint32_t index, uint8_t* buffer, uint64_t* size, double* time,
                     int32_t* key, bool readOnlyForOutput) {
    Hold<Lock> hold(s.lock);
    if (index >= s.count) return E_FAIL;
    const TsIndexEntry entry = s.index[index];
    const uint32_t pid = s.pid.load(std::memory_order_relaxed);
    uint64_t length = 0;
    {
        Hold<Lock> file(sampleFileLock);
        const bool positioned = SeekTo(sampleFile, entry.offset);
        s.started = 0;
        const bool read = !readOnlyForOutput || buffer || size;
        while (positioned && read && !AtEnd(sampleFile)) {
            // A short read leaves stale bytes behind it: the sample ends there.
            if (std::fread(s.packet, 1, kPacketSize, sampleFile) != kPacketSize) break;
            const PacketView packet(s.packet);
            if (packet.Pid() != pid) continue;
            if (packet.UnitStart() && s.started) break;  // the next PES packet begins
            if (packet.UnitStart()) s.started = 1;
            // Clock-only packets of constant-rate muxers sit on the video PID.
            if (!packet.HasPayload()) continue;
            ByteSpan payload;
            bool usable = packet.Bytes(PacketView::kHeaderSize + packet.AdaptationSkip(), payload);
            if (packet.UnitStart()) {
                // Only the header's length matters here; the scan owns the times.
                const PesHeader header = usable ? ParsePesHeader(payload) : PesHeader{};
                usable = header.ok;
                if (usable) payload = EsData(payload, header);
            }
            if (!usable) continue;  // lengths point past the packet: it adds nothing
            // Sizes are 32-bit at the interface: nothing is copied past that.
            if (buffer && length + payload.size() <= kMaxSampleBytes)
                std::memcpy(buffer + length, payload.data(), payload.size());
            length += payload.size();
        }
    }
    if (size) *size = length;
    if (time) *time = entry.time;
    if (key) *key = entry.key;
    return kOk;
}

}  // namespace ts188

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

long TsReader::FetchVideoSample(uint32_t index, uint8_t* buffer, uint64_t* size, double* time,
                                int32_t* key) {
    Hold<Lock> hold(videoIndexLock);
    // The PID is read under the lock: the scan sets it before the first entry.
    return Fetch(videoIndex, videoCount, videoPid.load(std::memory_order_relaxed),
                 videoPacket.get(), videoFetchStarted, index, buffer, size, time, key, true);
}

long TsReader::FetchAudioSample(uint32_t index, uint8_t* buffer, uint64_t* size, double* time) {
    Hold<Lock> hold(audioIndexLock);
    return Fetch(audioIndex, audioCount, audioPid.load(std::memory_order_relaxed),
                 audioPacket.get(), audioFetchStarted, index, buffer, size, time, nullptr, false);
}

long TsReader::Fetch(const std::vector<TsIndexEntry>& entries, uint32_t count, uint32_t pid,
                     uint8_t* packetBuffer, int32_t& started, uint32_t index, uint8_t* buffer,
                     uint64_t* size, double* time, int32_t* key, bool readOnlyForOutput) {
    if (index >= count) return E_FAIL;
    const TsIndexEntry entry = entries[index];
    uint64_t length = 0;
    {
        Hold<Lock> file(sampleFileLock);
        const bool positioned = SeekTo(sampleFile, entry.offset);
        started = 0;
        const bool read = !readOnlyForOutput || buffer || size;
        while (positioned && read && !AtEnd(sampleFile)) {
            // A short read leaves stale bytes behind it: the sample ends there.
            if (std::fread(packetBuffer, 1, kPacketSize, sampleFile) != kPacketSize) break;
            const PacketView packet(packetBuffer);
            if (packet.Pid() != pid) continue;
            if (packet.UnitStart() && started) break;  // the next PES packet begins
            if (packet.UnitStart()) started = 1;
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

// Reading one indexed PES packet back from sampleFile.
#include <algorithm>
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
    return Fetch(videoIndex, videoCount, videoBounds, videoPacket.get(), videoFetchStarted, index,
                 buffer, size, time, key, true);
}

long TsReader::FetchAudioSample(uint32_t index, uint8_t* buffer, uint64_t* size, double* time) {
    Hold<Lock> hold(audioIndexLock);
    return Fetch(audioIndex, audioCount, audioBounds, audioPacket.get(), audioFetchStarted, index,
                 buffer, size, time, nullptr, false);
}

// The sample is read from the entry's own PID, packet by packet with the
// file's stride, up to the next PES start of that PID, the entry's bound, a
// position without the sync byte, or the end of the file. Everything that
// bounds it is in the file before the entry was appended, so every fetch of
// an entry reads the same bytes.
long TsReader::Fetch(const std::vector<TsIndexEntry>& entries, uint32_t count,
                     const std::vector<SampleBound>& bounds, uint8_t* packetBuffer,
                     int32_t& started, uint32_t index, uint8_t* buffer, uint64_t* size,
                     double* time, int32_t* key, bool readOnlyForOutput) {
    if (index >= count) return E_FAIL;
    const TsIndexEntry entry = entries[index];
    const auto bound = std::lower_bound(
        bounds.begin(), bounds.end(), index,
        [](const SampleBound& b, uint32_t number) { return b.entry < number; });
    const int64_t end = bound != bounds.end() && bound->entry == index ? bound->end : -1;
    // Set before the first entry was appended, under the lock held here.
    const size_t stride = PacketStride();
    uint64_t length = 0;
    {
        Hold<Lock> file(sampleFileLock);
        const bool positioned = SeekTo(sampleFile, entry.offset);
        started = 0;
        const bool read = !readOnlyForOutput || buffer || size;
        int64_t at = entry.offset;
        while (positioned && read && (end < 0 || at < end)) {
            // With a prefix, each read takes the next packet's prefix along;
            // the file's last packet comes without it.
            const size_t got = ReadUnlocked(packetBuffer, stride, sampleFile);
            // A short read leaves stale bytes behind it: the sample ends there.
            if (got < kPacketSize) break;
            at += static_cast<int64_t>(stride);
            const PacketView packet(packetBuffer);
            if (!packet.HasSync()) break;  // the file is damaged here
            const bool last = got < stride;
            if (packet.Pid() != entry.pid || packet.TransportError() || !packet.HasPayload()) {
                // Clock-only packets of constant-rate muxers sit on the video
                // PID, unit start or not: they neither end nor add.
                if (last) break;
                continue;
            }
            if (packet.UnitStart() && started) break;  // the next PES packet begins
            if (packet.UnitStart()) started = 1;
            ByteSpan payload;
            bool usable = packet.Bytes(PacketView::kHeaderSize + packet.AdaptationSkip(), payload);
            if (packet.UnitStart()) {
                // Only the header's length matters here; the scan owns the times.
                const PesHeader header = usable ? ParsePesHeader(payload) : PesHeader{};
                usable = header.ok;
                if (usable) payload = EsData(payload, header);
            }
            // Lengths that point past the packet: it adds nothing.
            if (usable) {
                // Sizes are 32-bit at the interface: nothing is copied past that.
                if (buffer && length + payload.size() <= kMaxSampleBytes)
                    std::memcpy(buffer + length, payload.data(), payload.size());
                length += payload.size();
            }
            if (last) break;
        }
    }
    if (size) *size = length;
    if (time) *time = entry.time;
    if (key) *key = entry.key;
    return kOk;
}

}  // namespace ts188

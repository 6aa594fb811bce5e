#include "read/ts_reader.h"

#include <cstring>
#include <new>

#include "base/result_codes.h"
#include "platform/file_io.h"
#include "read/summary_packet.h"

namespace ts188 {

namespace {
// The scan reads blocks larger than its stream's buffer, which the C library
// then reads straight into the block; the buffer serves the summary check.
// Fetches seek and read packet by packet: their buffer keeps a sample's
// neighbourhood at hand.
constexpr size_t kScanBufferSize = 64 << 10;
constexpr size_t kSampleBufferSize = 64 << 10;
static_assert(TsReader::kScanBlockPackets * TsReader::kPacketSize > kScanBufferSize);

std::unique_ptr<uint8_t[]> NewPacket(size_t packets = 1) {
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[packets * TsReader::kPacketSize]);
}
}  // namespace

TsReader::~TsReader() { Close(); }

long TsReader::Open(const char* path, int scanMode) {
    sampleFile = OpenForReading(path);
    if (!sampleFile) return E_FAIL;
    scanFile = OpenForReading(path);
    if (!scanFile) {
        std::fclose(sampleFile);
        sampleFile = nullptr;
        return E_FAIL;
    }
    sampleFileBuffer.reset(new (std::nothrow) char[kSampleBufferSize]);
    scanFileBuffer.reset(new (std::nothrow) char[kScanBufferSize]);
    // Without memory for them the streams keep the C library's own buffers.
    if (sampleFileBuffer) SetStreamBuffer(sampleFile, sampleFileBuffer.get(), kSampleBufferSize);
    if (scanFileBuffer) SetStreamBuffer(scanFile, scanFileBuffer.get(), kScanBufferSize);
    videoPacket = NewPacket();
    audioPacket = NewPacket();
    scanPacket = NewPacket(kScanBlockPackets);
    sparePacket = NewPacket();
    if (!videoPacket || !audioPacket || !scanPacket || !sparePacket) {
        Close();
        return E_FAIL;
    }
    if (scanMode == 0 && ReadSummary() == kOk) {
        {
            Hold<Lock> hold(videoIndexLock);
            scanEnded = false;
        }
        // Without a thread the summary still answers; the indexes stay empty.
        if (!scanThread.Start([this] { ScanIndex(); })) EndScan();
        return kOk;
    }
    const long result = ScanIndex();
    if (result < 0) {
        Close();
        return result;
    }
    return kOk;
}

void TsReader::StopScan() {
    stopScan = true;
    scanThread.Join();
}

void TsReader::Close() {
    StopScan();
    for (std::FILE** f : {&sampleFile, &scanFile}) {
        if (*f) std::fclose(*f);
        *f = nullptr;
    }
    sampleFileBuffer.reset();
    scanFileBuffer.reset();
    videoPacket.reset();
    audioPacket.reset();
    scanPacket.reset();
    sparePacket.reset();
    {
        Hold<Lock> hold(videoIndexLock);
        videoIndex.clear();
        videoCount = 0;
    }
    {
        Hold<Lock> hold(audioIndexLock);
        audioIndex.clear();
        audioCount = 0;
    }
}

long TsReader::ReadSummary() {
    uint8_t packet[kPacketSize];
    bool whole = false;
    if (SeekTo(scanFile, 0) && SeekToEnd(scanFile)) {
        const int64_t size = Tell(scanFile);
        if (size >= static_cast<int64_t>(kPacketSize) &&
            SeekTo(scanFile, size - static_cast<int64_t>(kPacketSize))) {
            whole = std::fread(packet, 1, kPacketSize, scanFile) == kPacketSize;
        }
    }
    SeekTo(scanFile, 0);  // the scan starts at offset 0 in every case
    SummaryValues values;
    if (!whole || !DecodeSummaryPacket(packet, values)) return E_FAIL;
    summaryDuration = values.duration;
    summaryVideoCount = values.videoCount;
    summaryAudioCount = values.audioCount;
    hasSummary = 1;
    return kOk;
}

void TsReader::GetProperty(double& duration, uint32_t& videoSamples, uint32_t& audioSamples) const {
    if (hasSummary) {
        duration = summaryDuration;
        videoSamples = summaryVideoCount;
        audioSamples = summaryAudioCount;
    } else {
        duration = scannedDuration;
        videoSamples = videoCount;
        audioSamples = audioCount;
    }
}

bool TsReader::WaitForVideoEntry(uint32_t index) {
    Hold<Lock> hold(videoIndexLock);
    videoAppended.Wait(videoIndexLock, [&] { return videoCount > index || scanEnded; });
    return videoCount > index;
}

void TsReader::EndScan() {
    {
        Hold<Lock> hold(videoIndexLock);
        scanEnded = true;
    }
    videoAppended.NotifyAll();
}

}  // namespace ts188

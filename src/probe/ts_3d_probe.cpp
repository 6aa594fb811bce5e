/*
 * Carries one probe from opening the file to releasing it: Open acquires the file and two buffers,
 * Scan needs all three, and Close gives them up. ParsePmt fills the stream table along the way.
 */
#include "probe/ts_3d_probe.h"

#include <new>

#include "base/result_codes.h"
#include "platform/file_io.h"
#include "read/parse_pmt.h"
#include "read/stream_table.h"

namespace ts188 {

long Ts3DProbe::Open(const char* path) {
    probeFile = OpenForReading(path);
    if (!probeFile) return E_FAIL;
    // The scan reads runs of packets into its own buffer.
    std::setvbuf(probeFile, nullptr, _IONBF, 0);
    probePacket.reset(new (std::nothrow) uint8_t[kPacketBufferSize]);
    if (probePacket) pesBuffer.reset(new (std::nothrow) uint8_t[kPesBufferSize]);
    if (!probePacket || !pesBuffer) {
        Close();
        return E_FAIL;
    }
    return kOk;
}

void Ts3DProbe::Close() {
    // Each pointer is cleared once released, so the destructor's second Close finds nothing to do.
    if (probeFile) std::fclose(probeFile);
    probeFile = nullptr;
    probePacket.reset();
    pesBuffer.reset();
}

void Ts3DProbe::ParsePmt(ByteSpan sectionBytes) {
    PmtSection section;
    // A section that doesn't parse leaves pcrPid and the table as they were.
    if (!ts188::ParsePmt(sectionBytes, section)) return;
    pcrPid = section.pcrPid;
    // The first pairs keep their slots; later ones find none.
    MergeStreams(section, streamTypes, streamPids, streamCount);
}

long ProbeStereoscopic(const char* path, int& answer) {
    answer = 0;
    Ts3DProbe* probe = new (std::nothrow) Ts3DProbe;
    if (!probe) return E_FAIL;
    long result = probe->Open(path);
    if (result == kOk) result = probe->Scan(answer);
    probe->Close();
    delete probe;
    // Scan writes through the caller's reference, so a failure resets it here.
    if (result < 0) answer = 0;
    return result;
}

}  // namespace ts188

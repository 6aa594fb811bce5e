#include "mux/recording_output.h"

#include "mux/packet_file.h"
#include "mux/ts_packet.h"

namespace ts188 {

bool RecordingOutput::Open(const char* path) {
    recordFile = OpenPacketFile(path, recordStreamBuffer, kStreamBuffer);
    return recordFile != nullptr;
}

void RecordingOutput::Write(const uint8_t* packet) {
    if (recordFile && std::fwrite(packet, 1, kPacketSize, recordFile) != kPacketSize) NoteFailure();
}

void RecordingOutput::Add(PacketBatch& batch, const uint8_t* packet) {
    if (recordFile && !batch.Add(recordFile, packet)) NoteFailure();
}

void RecordingOutput::Flush(PacketBatch& batch) {
    if (recordFile && !batch.Flush(recordFile)) NoteFailure();
}

bool RecordingOutput::Close() {
    if (!recordFile) return true;
    const bool ok = std::fclose(recordFile) == 0;
    recordFile = nullptr;
    return ok;
}

}  // namespace ts188

#include "mux/recording_output.h"

#include "mux/packet_file.h"
#include "mux/ts_packet.h"
#include "platform/file_io.h"

namespace ts188 {

bool RecordingOutput::Open(const char* path) {
    recordFile = OpenPacketFile(path, recordStreamBuffer, kStreamBuffer);
    return recordFile != nullptr;
}

// A write that comes up short (a full disk) may leave part of a packet in the
// file. The stream's lock is held from the write to the trim, so that no
// other thread's packets land behind that part: the file is cut back to its
// last whole packet before anything else is written.
template <typename WriteFn>
void RecordingOutput::WriteWhole(WriteFn&& write) {
    LockStream(recordFile);
    const bool ok = write();
    if (!ok) TrimToWholeRecords(recordFile, kPacketSize);
    UnlockStream(recordFile);
    if (!ok) NoteFailure();
}

void RecordingOutput::Write(const uint8_t* packet) {
    if (!recordFile) return;
    WriteWhole([&] { return std::fwrite(packet, 1, kPacketSize, recordFile) == kPacketSize; });
}

// Only a write to the file takes the stream's lock: a packet that just joins
// the batch touches nothing another thread uses.
void RecordingOutput::Add(PacketBatch& batch, const uint8_t* packet) {
    if (!recordFile) return;
    if (batch.Full()) Flush(batch);
    batch.Put(packet);
}

void RecordingOutput::Flush(PacketBatch& batch) {
    if (recordFile) WriteWhole([&] { return batch.Flush(recordFile); });
}

// Called by the clock tick while the two writing threads go on writing. It
// takes no lock of the muxer: fflush takes the stream's own lock, the one
// that each fwrite of the writing threads takes, so it runs between two of
// their writes (each a packet or one frame's batch) and holds them up for at
// most the one write of the buffer to the file.
void RecordingOutput::FlushToDisk() {
    if (!recordFile) return;
    LockStream(recordFile);
    const bool ok = std::fflush(recordFile) == 0;
    if (!ok) TrimToWholeRecords(recordFile, kPacketSize);
    UnlockStream(recordFile);
    if (!ok) NoteFailure();
}

bool RecordingOutput::Close() {
    if (!recordFile) return true;
    // The last flush too may come up short: the file still ends whole.
    bool ok = std::fflush(recordFile) == 0;
    if (!ok) TrimToWholeRecords(recordFile, kPacketSize);
    ok = (std::fclose(recordFile) == 0) && ok;
    recordFile = nullptr;
    return ok;
}

}  // namespace ts188

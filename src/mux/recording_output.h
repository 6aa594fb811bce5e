// The recording file: every packet of the muxer, in one continuous file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "mux/byte_buffer.h"
#include "mux/packet_batch.h"
#include "mux/packet_file.h"

namespace ts188 {

class RecordingOutput {
public:
    // A large stdio buffer of whole packets (about 1 MiB), since packets go
    // out 188 bytes at a time.
    static constexpr size_t kStreamBuffer = PacketStreamBuffer(1 << 20);
    static constexpr size_t kLine = 64;

    RecordingOutput() = default;
    RecordingOutput(const RecordingOutput&) = delete;
    RecordingOutput& operator=(const RecordingOutput&) = delete;
    ~RecordingOutput() { Close(); }

    bool Open(const char* path);
    bool IsOpen() const { return recordFile != nullptr; }

    // One 188-byte write, which no other write splits (the stream serialises
    // its callers, so the file needs no lock of ours); a short write is
    // remembered, and the file cut back to its last whole packet. Nothing
    // happens without a file.
    void Write(const uint8_t* packet);
    // A frame's packets gathered in the writing thread's own batch, written
    // out by Flush at the end of the frame.
    void Add(PacketBatch& batch, const uint8_t* packet);
    void Flush(PacketBatch& batch);
    // Hands the buffered packets to the file system, so that a crash loses
    // no more than what came since; the clock tick calls it about once a
    // second. Safe alongside the writes of any thread.
    void FlushToDisk();

    // Any output's failed write, reported by the next write call.
    void NoteFailure() { writeFailed.store(true); }
    // Whether a write failed since the last report; clears the report.
    bool TakeWriteFailure() {
        return writeFailed.load(std::memory_order_relaxed) && writeFailed.exchange(false);
    }

    // Closes the file; false when closing it failed (buffered packets lost).
    bool Close();

private:
    // Runs `write` (true when it wrote all) under the stream's lock.
    template <typename WriteFn>
    void WriteWhole(WriteFn&& write);

    // Set by Open and cleared by Close, which run while no write does.
    std::FILE* recordFile = nullptr;
    ByteBuffer recordStreamBuffer;  // outlives the stream it buffers
    // Read on every write call by both writing threads, set by any of them
    // (and the tick) on a failure: an atomic on a line of its own.
    alignas(kLine) std::atomic<bool> writeFailed{false};
};

}  // namespace ts188

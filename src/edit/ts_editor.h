// Cuts a stretch of whole packets out of one stream file into a new file:
// from the table group before a key frame up to the first video and audio
// PES packets at or after an end time. No byte of a packet is changed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "read/ts_reader.h"

namespace ts188 {

class TsEditor {
  public:
    static constexpr size_t kPacketSize = TsReader::kPacketSize;
    // The forward copy moves runs of whole packets: one read and one write
    // per run instead of per packet.
    static constexpr size_t kPacketsPerCopy = 348;

    TsEditor() = default;
    TsEditor(const TsEditor&) = delete;
    TsEditor& operator=(const TsEditor&) = delete;
    ~TsEditor() { Release(); }

    // Indexes the whole source, then creates or empties the destination, so a
    // source that fails leaves the destination alone. 0 or E_FAIL; on
    // failure everything is released again.
    long Create(const char* sourcePath, const char* destinationPath);
    // Chooses the start and end entries; an empty index keeps its numbers.
    void SetInterval(double startTime, double endTime);
    // Appends the chosen stretch to the destination. E_FAIL for a packet
    // without sync byte on the way back to the tables (nothing written), a
    // short read or a failed write (what was appended before stays).
    long Transform();
    // Closes the destination and the reader and frees the buffer; may run on
    // a partly built editor and more than once. E_FAIL when closing the
    // destination failed.
    long Release();

  private:
    // The offset at which the table group before the packet at `start`
    // begins: the latest PAT that is followed, still before `start`, by a PMT
    // packet and then by a packet on the PCR PID; 0 when there is none.
    long WalkBackToTables(int64_t start, int64_t& groupStart);
    long CopyPackets(int64_t from, int64_t to);

    std::FILE* outputFile = nullptr;
    std::unique_ptr<TsReader> reader;
    std::unique_ptr<uint8_t[]> copyPacket;  // kPacketsPerCopy packets
    // The destination's stream buffer: given by us, since a stream library
    // may ignore a size that comes without one.
    std::unique_ptr<char[]> outputBuffer;
    uint32_t videoStartIndex = 0;
    uint32_t videoEndIndex = 0;
    uint32_t audioEndIndex = 0;
};

}  // namespace ts188

// Cuts a stretch of whole packets out of one stream file into a new file:
// from the table group before a key frame (or, without one, before an audio
// PES) up to the PES packets after which no frame of the stream is
// presented before the end time. The video's packets between the group and
// the key frame belong to earlier frames and are left out. The packets are
// found as the reader's walker finds them: bytes between packets (damage)
// are left out. No byte of a packet is changed; a file of 192-byte packets
// is cut into 192-byte packets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "edit/index_search.h"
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
    // Appends the chosen stretch to the destination. E_FAIL, with nothing
    // written, when the times of a stream jump back somewhere (a cut by time
    // could take a stretch from the wrong part) or the start packet has lost
    // its sync byte; E_FAIL for a short read or a failed write (what was
    // appended before stays).
    long Transform();
    // Closes the destination and the reader and frees the buffer; may run on
    // a partly built editor and more than once. E_FAIL when closing the
    // destination failed.
    long Release();

  private:
    enum class Stream : uint8_t { kVideo, kAudio };
    // Where a stream's part of the cut ends: before its entry `index`, or,
    // with `pastLast`, after the packets of its last entry. A stream without
    // an entry presented inside the interval adds nothing (`counts` false).
    struct StreamEnd {
        uint32_t index = 0;
        bool counts = true;
        bool pastLast = false;
    };

    // The offset at which the table group before the entry `start` begins:
    // the latest PAT that is followed, still before it, by a PMT packet and
    // then by a clock packet (a packet that carries a PCR on the PCR PID of
    // the map in force there; `start`'s own packet, or one of its frame's
    // after it, counts too). Without a clock (PCR PID 0x1FFF, or no clock
    // within kClockSearchBytes before the nearest PAT and PMT) that PAT and
    // PMT; the file's first packet when there are none. The walk passes
    // damage as the reader's walker does. E_FAIL when the start packet can't
    // be read or has no sync byte, or for a read error.
    long WalkBackToTables(const TsIndexEntry& start, int64_t& groupStart);
    // Whether a packet of the start's own PES after its first one, before
    // the PID's next PES start, carries a PCR on `pcrPid`.
    bool ClockAfterStart(const TsIndexEntry& start, uint32_t pcrPid);
    static constexpr uint32_t kNoPid = 0xFFFFFFFFu;
    // The whole packets of [from, to) (offsets of 188-byte packets), each
    // with its prefix; where the source loses sync the walk resynchronises
    // and the bytes between are left out. Before `leaveOutBefore`, packets of
    // `leaveOut` that carry a payload are left out. E_FAIL for a failed
    // write or a source that ends before `to` (what came is written).
    long CopyPackets(int64_t from, int64_t to, uint32_t leaveOut, int64_t leaveOutBefore);
    // The offset just after the last packet of the PES that opens at
    // `last`'s entry, the last of its stream: up to the PID's next PES
    // start, the end of the file or a read error.
    int64_t EndOfLastEntry(const TsIndexEntry& last);
    static StreamEnd ChooseEnd(IndexEntries entries, double startTime, double endTime);
    // The copy's end for one stream; -1 when it adds nothing.
    int64_t EndOf(const StreamEnd& end, const std::optional<TsIndexEntry>& entry);

  public:
    // The walk back reads the source a chunk at a time.
    static constexpr size_t kWalkBackChunkPackets = 300;
    // How far before the nearest PAT and PMT a clock packet is looked for.
    static constexpr int64_t kClockSearchBytes = 4 << 20;
    // How many packets after the start packet a clock of its frame may come.
    static constexpr size_t kClockAfterPackets = 1024;

  private:
    std::FILE* outputFile = nullptr;
    std::unique_ptr<TsReader> reader;
    std::unique_ptr<uint8_t[]> copyPacket;  // kPacketsPerCopy packets
    std::unique_ptr<uint8_t[]> walkBlock;   // the walker's, kPacketsPerCopy packets
    // The destination's stream buffer: given by us, since a stream library
    // may ignore a size that comes without one.
    std::unique_ptr<char[]> outputBuffer;
    // The copy starts at the table group before this entry: a video key
    // frame, or an audio PES where no key frame comes at or before the
    // start time.
    Stream startStream = Stream::kVideo;
    uint32_t startIndex = 0;
    StreamEnd videoEnd;
    StreamEnd audioEnd;
    // Set by SetInterval: the interval holds no entry of either stream.
    bool nothingInside = false;
    // Set at Create: the times of a stream jump back (see TimesFallBack).
    bool timesFallBack = false;
};

}  // namespace ts188

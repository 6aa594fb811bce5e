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

    // How the entries are found: by indexing the parts of the file around
    // each interval (where the file's times allow), or from the index of the
    // whole file (which a test compares the parts with).
    enum class Indexing : uint8_t { kSeek, kWhole };

    TsEditor() = default;
    explicit TsEditor(Indexing how) : indexing(how) {}
    TsEditor(const TsEditor&) = delete;
    TsEditor& operator=(const TsEditor&) = delete;
    ~TsEditor() { Release(); }

    // Opens the source and finds its tables (or, where the times don't run
    // in file order, indexes all of it), then creates or empties the
    // destination, so a source that fails leaves the destination alone. 0
    // or E_FAIL; on failure everything is released again.
    long Create(const char* sourcePath, const char* destinationPath);
    // Indexes the part of the file around the interval, bisecting over the
    // times read at probe offsets, and chooses the start and end entries in
    // it (from the whole index where the part's times don't run in file
    // order); an empty index keeps its numbers.
    void SetInterval(double startTime, double endTime);
    // Whether the interval last chosen was found in parts of the file
    // indexed around it (not in the whole index).
    bool Seeks() const { return seeking; }
    // Appends the chosen stretch to the destination. E_FAIL, with nothing
    // written, when the times of a stream jump back somewhere (a cut by time
    // could take a stretch from the wrong part) or the start packet has lost
    // its sync byte; E_FAIL for a short read or a failed write (what was
    // appended before stays).
    long Transform();
    // Why the latest Transform failed, as a line for a person, into `buffer`
    // (cut to `size` bytes with its terminating zero); empty when it didn't.
    void GetError(char* buffer, size_t size) const;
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
    // be read or has no sync byte, or for a read error. `walkFrom` is where
    // the walk that found the group began: a walk from there meets the same
    // packets (one that starts at a packet followed by damage would not
    // find it).
    long WalkBackToTables(const TsIndexEntry& start, int64_t& groupStart, int64_t& walkFrom);
    // Whether a packet of the start's own PES after its first one, before
    // the PID's next PES start, carries a PCR on `pcrPid`.
    bool ClockAfterStart(const TsIndexEntry& start, uint32_t pcrPid);
    static constexpr uint32_t kNoPid = 0xFFFFFFFFu;
    // The whole packets of [from, to) (offsets of 188-byte packets), each
    // with its prefix, as a walk from `walkFrom` finds them; where the source
    // loses sync the walk resynchronises and the bytes between are left out. Before `leaveOutBefore`, packets of
    // `leaveOut` that carry a payload are left out. E_FAIL for a failed
    // write or a source that ends before `to` (what came is written).
    long CopyPackets(int64_t walkFrom, int64_t from, int64_t to, uint32_t leaveOut,
                     int64_t leaveOutBefore);
    // The offset just after the last packet of the PES that opens at
    // `last`'s entry, the last of its stream: up to the PID's next PES
    // start, the end of the file or a read error.
    int64_t EndOfLastEntry(const TsIndexEntry& last);
    static StreamEnd ChooseEnd(IndexEntries entries, double startTime, double endTime);
    // The copy's end for one stream; -1 when it adds nothing.
    int64_t EndOf(const StreamEnd& end, const std::optional<TsIndexEntry>& entry);

    long IndexWhole();
    long Copy();
    void Fail(const char* text);
    // The time of the first PES with a PTS from `offset` on; false when none
    // comes within kProbeBytes.
    bool ProbeAt(int64_t offset, double& time);
    // Probes spread over the file show times in file order.
    bool TimesInFileOrder();
    // Bisection over the probe times: the highest offset found whose probe
    // time lies below `time` (below), or the lowest whose probe time doesn't.
    int64_t Bisect(double time, bool below);
    // Whether the part indexed holds all that the whole index would give
    // around the start (the key frame, and no entry before the part at or
    // after it) and around the end.
    bool StartCovered(double startTime);
    bool EndCovered(double endTime);
    // Indexes a part around [startTime, endTime) that covers both, widening
    // it as needed. False where the whole index must serve.
    bool IndexAround(double startTime, double endTime);

  public:
    // The walk back reads the source a chunk at a time.
    static constexpr size_t kWalkBackChunkPackets = 300;
    // How far before the nearest PAT and PMT a clock packet is looked for.
    static constexpr int64_t kClockSearchBytes = 4 << 20;
    // How many packets after the start packet a clock of its frame may come.
    static constexpr size_t kClockAfterPackets = 1024;

    // The file's tables are looked for in its first bytes.
    static constexpr int64_t kTablesSearchBytes = 16 << 20;
    // A probe walks this far for a time.
    static constexpr int64_t kProbeBytes = 4 << 20;
    static constexpr int64_t kOrderProbes = 16;
    static constexpr double kOrderSlackSeconds = 5.0;
    static constexpr int64_t kBisectGranule = 256 << 10;
    // The part begins and ends this far around the interval at first, and
    // four times as far at each widening.
    static constexpr double kMarginSeconds = 2.0;
    static constexpr int kIndexRounds = 12;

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
    // Set where the whole index is taken: the times of a stream jump back
    // (see TimesFallBack).
    bool timesFallBack = false;
    Indexing indexing = Indexing::kSeek;
    // The parts around each interval are indexed (else the whole file is).
    bool seeking = false;
    // The whole index that a part gave way to could not be built.
    bool indexFailed = false;
    bool intervalChosen = false;
    double chosenStart = 0.0, chosenEnd = 0.0;
    char fallBackText[160] = {};
    char failure[200] = {};
    int64_t fileSize = 0;
};

}  // namespace ts188

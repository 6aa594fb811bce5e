// Cuts a stretch of whole packets out of one stream file into a new file:
// from the table group before a key frame (or, without one, before an audio
// PES) up to the PES packets after which no frame of the stream is
// presented before the end time. Where that table group holds the start of
// an earlier video frame, which is no key frame, the video's packets before
// the key frame are left out. No byte of a packet is changed; a file of
// 192-byte packets is cut into 192-byte packets.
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
    // Appends the chosen stretch to the destination. E_FAIL, with nothing
    // written, when the times of a stream jump back somewhere (a cut by time
    // could take a stretch from the wrong part) or for a packet without sync
    // byte on the way back to the tables; E_FAIL for a short read or a failed
    // write (what was appended before stays).
    long Transform();
    // Closes the destination and the reader and frees the buffer; may run on
    // a partly built editor and more than once. E_FAIL when closing the
    // destination failed.
    long Release();

  private:
    enum class Stream : uint8_t { kVideo, kAudio };

    // The offset at which the table group before the packet at `start`
    // begins: the latest PAT that is followed, still before `start`, by a PMT
    // packet and then by a clock packet (a packet that carries a PCR on the
    // PCR PID of the map in force there, `start`'s own packet included); the
    // file's first packet when there is none.
    long WalkBackToTables(int64_t start, int64_t& groupStart);
    // Packets [from, to), both naming the 188-byte packet, copied with the
    // source's packet stride.
    static constexpr uint32_t kNoPid = 0xFFFFFFFFu;
    // Packets of the PID `leaveOut` are not copied.
    long CopyPackets(int64_t from, int64_t to, uint32_t leaveOut = kNoPid);
    // Writes the whole packets of `run` (with the source's stride) but those
    // of `leaveOut`. False for a failed write.
    bool WriteAllBut(const uint8_t* run, size_t bytes, uint32_t leaveOut);
    // Whether the first video entry after the group start at `groupStart`
    // lies before `start` and is no key frame.
    bool EarlierFrameInGroup(int64_t groupStart, int64_t start);

    std::FILE* outputFile = nullptr;
    std::unique_ptr<TsReader> reader;
    std::unique_ptr<uint8_t[]> copyPacket;  // kPacketsPerCopy packets
    // The destination's stream buffer: given by us, since a stream library
    // may ignore a size that comes without one.
    std::unique_ptr<char[]> outputBuffer;
    // The copy starts at the table group before this entry: a video key
    // frame, or an audio PES where no key frame comes at or before the
    // start time.
    Stream startStream = Stream::kVideo;
    uint32_t startIndex = 0;
    uint32_t videoEndIndex = 0;
    uint32_t audioEndIndex = 0;
    // Set at Create: the times of a stream jump back (see TimesFallBack).
    bool timesFallBack = false;
};

}  // namespace ts188

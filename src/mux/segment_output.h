// Rolling segment files with their HTTP Live Streaming playlist, the single
// continuous file, and the one-entry playlist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "mux/byte_buffer.h"
#include "mux/packet_file.h"

namespace ts188 {

// Whether the texts of a segment output / a one-entry playlist built from
// these arguments fit their 256-byte buffers (a template needs 3 characters).
bool SegmentTextsFit(const char* segmentTemplatePath, const char* playlist, const char* segmentUrl,
                     const char* hostText);
bool FixedTextsFit(const char* fixedPlaylistPath, const char* fixedUrl, const char* hostText);

// Writes the one-entry playlist; false when it did not reach the disk.
bool WriteFixedPlaylist(const char* fixedPlaylistPath, const char* fixedUrl, const char* hostText);

class SegmentOutput {
public:
    // Texts live in buffers of this size (255 bytes of content and the
    // terminating zero).
    static constexpr size_t kTextSize = 256;
    static constexpr size_t kStreamBuffer = PacketStreamBuffer(1 << 18);
    // The cut that closes segment c removes segment c - kKeptBehind: a
    // segment stays on disk for three segment durations after it leaves the
    // two-entry playlist (its own duration and the playlist's), so that a
    // player that read the playlist just before can still fetch it.
    static constexpr uint32_t kKeptBehind = 5;

    SegmentOutput() = default;
    SegmentOutput(const SegmentOutput&) = delete;
    SegmentOutput& operator=(const SegmentOutput&) = delete;
    ~SegmentOutput() { Close(); }

    // Creates the first segment file and an empty playlist; the texts must
    // fit (SegmentTextsFit). With `resume`, numbering continues after the
    // sequence number of the playlist found on disk.
    bool Open(const char* segmentTemplatePath, const char* playlist, const char* segmentUrl,
              const char* hostText, int resume);

    // One 188-byte write to the segment file, if one is open; false on a
    // short write. A segment that missed a packet is not listed (the writes
    // to it stop); the single file is cut back to its last whole packet and
    // goes on.
    bool Write(const uint8_t* packet);

    // Whether cuts are made: rolling output, whether or not a segment file
    // could be opened at the last cut.
    bool CanCut() const { return rolling; }
    // Closes the segment, replaces the playlist (from the second cut on) by
    // one that lists those of the two newest finished segments that are
    // whole on disk, removes the segment kKeptBehind back and opens the next.
    // False when anything of it failed; the next cut tries again with the
    // next number (a folder that came back, space that was freed).
    bool Cut();
    // The end of the stream: the segment being written is closed and, when
    // it holds packets, listed as the newest; the playlist is replaced a last
    // time with the end tag after its entries. False when the segment or the
    // playlist did not reach the disk.
    bool EndStream();

    // The duration's text in the playlist, whole seconds; false (nothing
    // changed) when it would not fit. True without rolling output.
    bool SetDurationTexts(uint32_t seconds);
    // Ends the rolling output for one continuous file and its one-entry
    // playlist; false when the playlist could not be completed.
    bool SwitchToSingleFile();

    // Closes the files as they are, the playlist untouched.
    void Close();

    bool SegmentOpen() const { return segmentFile != nullptr; }
    // Whether packets may still reach a segment file: false once the output
    // has ended (or never existed).
    bool TakesPackets() const { return rolling || segmentFile; }
    uint32_t SegmentNumber() const { return segmentNumber; }
    uint32_t FirstSegmentNumber() const { return firstSegmentNumber; }
    const char* EntryPrefix() const { return entryPrefix; }

private:
    void BuildSegmentPath(uint32_t number, char* out) const;
    bool SegmentOnDisk(uint32_t number) const;
    bool OpenSegment();
    // Closes the segment being written; true when all its packets are on
    // disk under its name. One that is not whole is removed and `ok` cleared.
    bool CloseSegment(bool& ok);
    // Replaces the playlist by the header, the entries (numbers ascending,
    // consecutive) and, at the end of the stream, the end tag. Without
    // entries the sequence number is `emptySequence`.
    bool WriteRollingPlaylist(const uint32_t* numbers, size_t count, uint32_t emptySequence,
                              bool end);
    // The whole playlist in place of the one on disk (texts with "\n").
    bool ReplacePlaylist(const std::string& text);

    std::FILE* segmentFile = nullptr;
    uint32_t segmentNumber = 0;
    uint32_t firstSegmentNumber = 0;
    bool firstCutPending = true;
    char segmentTemplate[kTextSize] = {};
    char segmentPath[kTextSize] = {};
    uint32_t segmentStemLength = 0;
    char playlistPath[kTextSize] = {};
    std::string playlistTempPath;  // beside the playlist, for its replacement
    // Rolling output: cuts are made and the playlist is ours.
    bool rolling = false;
    char singleFileHeader[kTextSize] = {};
    char singleFileEntry[kTextSize] = {};
    char playlistHeader[kTextSize] = {};
    char entryPrefix[kTextSize] = {};
    uint32_t entryPrefixLength = 0;
    // The header up to the sequence number, as the first playlist written
    // had it (later playlists keep it whatever the duration does since).
    std::string headerHead;
    // The playlist on disk, with "\n" line ends.
    std::string playlistText;
    // The segment being written: a packet missed it / one reached it.
    bool segmentDamaged = false;
    bool segmentHasPackets = false;
    // Whether the segment closed by the last cut was whole on disk.
    bool previousWhole = false;
    // The numbers the playlist lists now.
    uint32_t listed[2] = {};
    size_t listedCount = 0;
    ByteBuffer segmentStreamBuffer;  // outlives the streams it buffers
};

}  // namespace ts188

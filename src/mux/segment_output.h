// Rolling segment files with their HTTP Live Streaming playlist, the single
// continuous file, and the one-entry playlist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "mux/byte_buffer.h"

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
    static constexpr size_t kStreamBuffer = 1 << 18;

    SegmentOutput() = default;
    SegmentOutput(const SegmentOutput&) = delete;
    SegmentOutput& operator=(const SegmentOutput&) = delete;
    ~SegmentOutput() { Close(); }

    // Creates the first segment file and empties the playlist; the texts
    // must fit (SegmentTextsFit). With `resume`, numbering continues after
    // the sequence number of the playlist found on disk.
    bool Open(const char* segmentTemplatePath, const char* playlist, const char* segmentUrl,
              const char* hostText, int resume);

    // One 188-byte write to the segment file, if one is open; false on a
    // short write.
    bool Write(const uint8_t* packet);

    // Whether a cut can be made: rolling output with its files open.
    bool CanCut() const { return segmentFile && playlistFile; }
    // Closes the segment, rewrites the playlist, removes the segment that
    // dropped out of it and opens the next; when the next can't be opened
    // the segment output ends (SegmentOpen() false). False when closing the
    // finished segment failed.
    bool Cut();

    // The duration's text in the playlist, whole seconds; false (nothing
    // changed) when it would not fit. True without rolling output.
    bool SetDurationTexts(uint32_t seconds);
    // Ends the rolling output for one continuous file and its one-entry
    // playlist; false when the playlist could not be completed.
    bool SwitchToSingleFile();

    void Close();

    bool SegmentOpen() const { return segmentFile != nullptr; }
    uint32_t SegmentNumber() const { return segmentNumber; }
    uint32_t FirstSegmentNumber() const { return firstSegmentNumber; }
    const char* EntryPrefix() const { return entryPrefix; }
    // Pushes the playlist's buffered text to the disk, for readers of the file.
    void FlushPlaylist() {
        if (playlistFile) std::fflush(playlistFile);
    }

private:
    void BuildSegmentPath(uint32_t number);

    std::FILE* segmentFile = nullptr;
    uint32_t segmentNumber = 0;
    uint32_t firstSegmentNumber = 0;
    bool firstCutPending = true;
    char segmentTemplate[kTextSize] = {};
    char segmentPath[kTextSize] = {};
    uint32_t segmentStemLength = 0;
    char playlistPath[kTextSize] = {};
    std::FILE* playlistFile = nullptr;
    char singleFileHeader[kTextSize] = {};
    char singleFileEntry[kTextSize] = {};
    char playlistHeader[kTextSize] = {};
    char entryPrefix[kTextSize] = {};
    uint32_t entryPrefixLength = 0;
    // Where the media sequence number starts in the rolling playlist on disk:
    // byte 56 for target durations of one digit.
    uint32_t sequenceOffset = 56;
    ByteBuffer segmentStreamBuffer;  // outlives the streams it buffers
};

}  // namespace ts188

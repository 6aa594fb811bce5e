// Rolling segment files with their HTTP Live Streaming playlist, the single
// continuous file, and the one-entry playlist.
//
// Two modes of the rolling output. kKeyFrames (the default): segments open
// at key frames (the writer decides where), the playlist lists real
// durations over a window of at least three target durations, and a file
// is removed once it has been out of the playlist for its own duration plus
// the playlist's. kTicks: the clock's cut, the two-entry playlist with the
// whole-second durations, and the removal five segments back, byte for byte
// as before, for hosts that rely on them.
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
    enum class Mode { kKeyFrames = 0, kTicks = 1 };

    // Texts live in buffers of this size (255 bytes of content and the
    // terminating zero).
    static constexpr size_t kTextSize = 256;
    // A time not known (no frame of that stream yet), in 90 kHz ticks.
    static constexpr int64_t kNoTime = INT64_MIN;
    // Finished segments remembered for the window, the removals and the
    // events; one pushed out of this memory while still on disk is removed
    // then (a window of tiny segments stays bounded on disk too).
    static constexpr size_t kHistory = 64;
    static constexpr size_t kMaxListed = 32;
    // Finished segments waiting for the host's event; more are dropped
    // (only while the host's callback blocks the clock for several cuts).
    static constexpr size_t kEventQueue = 8;

    // One finished segment as the host's event reports it.
    struct Event {
        uint32_t number = 0;
        double seconds = 0.0;
        bool startsWithKey = false;
        bool last = false;
        char path[kTextSize] = {};
    };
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

    void SetMode(Mode m) { mode = m; }
    Mode GetMode() const { return mode; }
    // Whether finished segments are queued for the host's event.
    void SetEventsWanted(bool wanted) { eventsWanted = wanted; }
    // The configured duration in milliseconds (the target duration is it
    // rounded up).
    void SetConfiguredDuration(uint32_t ms) { configuredMs = ms; }

    // A frame of `video` or audio at `pts` (90 kHz) begins in the segment
    // being written: its first packet is the next Write.
    void NoteFrameStart(bool video, int64_t pts, bool key);
    // Video time from the first frame of the segment being written to
    // `pts`; kNoTime while the segment has no video frame.
    int64_t VideoTimeTo(int64_t pts) const {
        return currentTimes[0].first == kNoTime ? kNoTime : pts - currentTimes[0].first;
    }

    // Closes the segment, replaces the playlist, removes what is due and
    // opens the next segment. kTicks: from the second cut on the playlist
    // lists those of the two newest finished segments that are whole on
    // disk, and the segment kKeptBehind back is removed. kKeyFrames: the
    // window of the class comment. `nextStart` is the video time of the key
    // frame that opens the next segment, kNoTime for a cut at the tick. False when
    // anything of it failed; the next cut tries again with the next number
    // (a folder that came back, space that was freed).
    bool Cut(int64_t nextStart = kNoTime);
    // The end of the stream: the segment being written is closed and, when
    // it holds packets, listed as the newest; the playlist is replaced a last
    // time with the end tag after its entries. False when the segment or the
    // playlist did not reach the disk.
    bool EndStream();

    // The duration's text in the two-entry playlist, whole seconds; false
    // (nothing changed) when it would not fit. True without rolling output.
    bool SetDurationTexts(uint32_t seconds);
    // Ends the rolling output for one continuous file and its one-entry
    // playlist; false when the playlist could not be completed.
    bool SwitchToSingleFile();

    // Closes the files as they are, the playlist untouched.
    void Close();

    // Moves up to `max` queued events to `out`, oldest first; their count.
    size_t TakeEvents(Event* out, size_t max);
    const char* PlaylistPath() const { return playlistPath; }
    uint32_t TargetSeconds() const;

    bool SegmentOpen() const { return segmentFile != nullptr; }
    // Whether packets may still reach a segment file: false once the output
    // has ended (or never existed).
    bool TakesPackets() const { return rolling || segmentFile; }
    uint32_t SegmentNumber() const { return segmentNumber; }
    uint32_t FirstSegmentNumber() const { return firstSegmentNumber; }
    const char* EntryPrefix() const { return entryPrefix; }

private:
    // What is known of one stream's frames in the segment being written.
    struct StreamTimes {
        int64_t first = kNoTime;
        int64_t last = kNoTime;
    };
    // A finished segment.
    struct Finished {
        uint32_t number = 0;
        int64_t duration = 0;  // 90 kHz ticks
        bool startsWithKey = false;
        bool whole = false;    // all its packets on disk under its name
        bool listed = false;   // in the playlist now
        bool left = false;     // listed once, no longer
        bool removed = false;
        bool evented = false;
        int64_t keepFor = 0;   // out of the playlist this long (ms) before removal
        int64_t outFor = 0;    // out of the playlist this long (ms) so far
    };

    // The closing segment's duration: to `nextStart` when a key frame opens
    // the next, else to the end of its last frame's interval.
    int64_t ClosingDuration(int64_t nextStart) const;
    void Remember(uint32_t number, int64_t duration, bool startsWithKey, bool whole);
    Finished& HistoryAt(size_t i) { return history[(historyStart + i) % kHistory]; }
    // kKeyFrames: the newest whole, consecutive finished segments on disk
    // whose durations reach three target durations (three at least), as
    // positions in the history, ascending.
    size_t ChooseWindow(size_t* positions);
    bool WriteWindowPlaylist(bool end);
    // kKeyFrames, at a cut: ages the segments out of the playlist by the
    // closing duration and removes those that are due.
    void AgeAndRemove(int64_t closingDuration);
    void DropForgotten();
    void QueueEvent(const Finished& f, bool last);
    void QueueListedEvents(bool end);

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

    Mode mode = Mode::kKeyFrames;
    bool eventsWanted = false;
    uint32_t configuredMs = 3000;
    // The largest rounded duration of a finished segment, in seconds.
    uint32_t longestRounded = 0;
    // "http://" host and URL path: an entry's line without number and ".ts".
    std::string urlPrefix;
    // Video [0] and audio [1] of the segment being written, and the latest
    // interval between two frames of each stream.
    StreamTimes currentTimes[2];
    int64_t lastFrame[2] = {kNoTime, kNoTime};
    int64_t frameInterval[2] = {0, 0};
    bool currentStartsWithKey = false;
    Finished history[kHistory];
    size_t historyStart = 0;
    size_t historyCount = 0;
    Event events[kEventQueue];
    size_t eventFirst = 0;
    size_t eventCount = 0;
};

}  // namespace ts188

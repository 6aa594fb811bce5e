#include "mux/segment_output.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "mux/packet_file.h"
#include "mux/playlist_text.h"
#include "mux/ts_packet.h"
#include "platform/file_io.h"

namespace ts188 {

namespace {

constexpr const char* kTargetTag = "#EXT-X-TARGETDURATION:";
constexpr const char* kSequenceTag = "#EXT-X-MEDIA-SEQUENCE:";
constexpr const char* kEntryTag = "#EXTINF:";
constexpr size_t kMaxDigits = 10;  // the longest 32-bit segment number

// The rewrite text of a cut: sequence number and two entries.
size_t RewriteLength(size_t prefixLength, size_t digits) {
    return digits + 1 + 2 * (prefixLength + digits + 4);
}

bool Fits(size_t length) { return length < SegmentOutput::kTextSize; }

// Copies `text` (which the caller has checked fits) into a text buffer.
void SetText(char* buffer, const std::string& text) {
    std::memcpy(buffer, text.c_str(), text.size() + 1);
}

// Replaces the decimal number that follows `tag` in `buffer`.
bool ReplaceNumberAfter(char* buffer, const char* tag, uint32_t value) {
    std::string text(buffer);
    const size_t at = text.find(tag);
    if (at == std::string::npos) return false;
    const size_t from = at + std::strlen(tag);
    size_t to = from;
    while (to < text.size() && text[to] >= '0' && text[to] <= '9') ++to;
    text.replace(from, to - from, std::to_string(value));
    if (!Fits(text.size())) return false;
    SetText(buffer, text);
    return true;
}

// Playlists are opened in binary mode: the CR LF line ends are written by
// us on every platform.
std::FILE* OpenForWriting(const char* path, const char* mode) { return std::fopen(path, mode); }

// The number after the media sequence tag of an earlier playlist. The tag
// ends at byte 56 for the playlists of one-digit durations; longer target
// durations move it, so it is looked for and byte 56 is the fallback.
bool ReadResumeNumber(const char* playlistPath, long& number) {
    std::FILE* f = std::fopen(playlistPath, "rb");
    if (!f) return false;
    char head[512];
    const size_t got = std::fread(head, 1, sizeof head - 1, f);
    std::fclose(f);
    head[got] = '\0';
    size_t at = 56;
    if (const char* tag = std::strstr(head, kSequenceTag)) {
        at = static_cast<size_t>(tag - head) + std::strlen(kSequenceTag);
    }
    if (at >= got) return false;
    // One line of at most nine characters.
    char line[10] = {};
    size_t n = 0;
    while (n < 9 && at + n < got && head[at + n] != '\n') {
        line[n] = head[at + n];
        ++n;
    }
    number = ParseLeadingInteger(line);
    return number > 0;  // "0", "-2" or text: numbered as without resume
}

}  // namespace

bool SegmentTextsFit(const char* segmentTemplatePath, const char* playlist, const char* segmentUrl,
                     const char* hostText) {
    const size_t templateLength = std::strlen(segmentTemplatePath);
    const size_t prefix = std::strlen("#EXTINF:3,\nhttp://") + std::strlen(hostText) +
                          std::strlen(segmentUrl);
    return templateLength >= 3 && Fits(templateLength) && Fits(std::strlen(playlist)) &&
           Fits(std::strlen(hostText)) && Fits(templateLength - 3 + kMaxDigits + 3) &&
           Fits(prefix + 4) &&  // the single-file entry: 3 characters shorter, plus ".ts\n"
           Fits(RewriteLength(prefix, kMaxDigits));
}

bool FixedTextsFit(const char* fixedPlaylistPath, const char* fixedUrl, const char* hostText) {
    const size_t text = std::strlen("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:1\n"
                                    "#EXTINF:1,\nhttp://") +
                        std::strlen(hostText) + std::strlen(fixedUrl);
    return Fits(std::strlen(fixedPlaylistPath)) && Fits(std::strlen(hostText)) && Fits(text);
}

void SegmentOutput::BuildSegmentPath(uint32_t number, char* out) const {
    std::memcpy(out, segmentTemplate, segmentStemLength);
    size_t n = segmentStemLength + PutDecimal(out + segmentStemLength, number);
    std::memcpy(out + n, ".ts", 4);
}

bool SegmentOutput::SegmentOnDisk(uint32_t number) const {
    char path[kTextSize];
    BuildSegmentPath(number, path);
    return PathExists(path);
}

bool SegmentOutput::OpenSegment() {
    BuildSegmentPath(segmentNumber, segmentPath);
    segmentDamaged = false;
    segmentHasPackets = false;
    segmentFile = OpenPacketFile(segmentPath, segmentStreamBuffer, kStreamBuffer);
    return segmentFile != nullptr;
}

bool SegmentOutput::Open(const char* segmentTemplatePath, const char* playlist,
                         const char* segmentUrl, const char* hostText, int resume) {
    segmentNumber = firstSegmentNumber = 1;
    long previous = 0;
    if (resume && ReadResumeNumber(playlist, previous)) {
        segmentNumber = firstSegmentNumber = static_cast<uint32_t>(previous + 1);
    }
    const size_t templateLength = std::strlen(segmentTemplatePath);
    segmentStemLength = static_cast<uint32_t>(templateLength - 3);
    std::memcpy(segmentTemplate, segmentTemplatePath, templateLength + 1);
    if (!OpenSegment()) return false;

    const std::string host(hostText), url(segmentUrl);
    SetText(singleFileHeader, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:1\n");
    SetText(singleFileEntry, "#EXTINF:1,\nhttp://" + host + url + ".ts\n");
    SetText(playlistHeader, std::string("#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXT-X-MEDIA-SEQUENCE:") +
                                std::to_string(segmentNumber) + "\n");
    SetText(entryPrefix, "#EXTINF:3,\nhttp://" + host + url);
    std::memcpy(playlistPath, playlist, std::strlen(playlist) + 1);
    playlistTempPath = std::string(playlist) + ".tmp";
    entryPrefixLength = static_cast<uint32_t>(std::strlen(entryPrefix));

    // Created empty now, so that a playlist that can't be created fails the
    // creation; it stays empty until the second cut.
    std::FILE* f = OpenForWriting(playlist, "wb");
    if (!f || std::fclose(f) != 0) return false;
    rolling = true;
    return true;
}

bool WriteFixedPlaylist(const char* fixedPlaylistPath, const char* fixedUrl, const char* hostText) {
    // The text first: nothing that may throw runs while the file is open.
    const std::string text =
        std::string("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:1\n#EXTINF:1,\nhttp://") +
        hostText + fixedUrl;
    std::FILE* f = OpenForWriting(fixedPlaylistPath, "w+b");
    if (!f) return false;
    const bool written = WritePlaylistText(f, text.data(), text.size());
    // A playlist that did not reach the disk is a failed creation.
    return (std::fclose(f) == 0) && written;
}

bool SegmentOutput::Write(const uint8_t* packet) {
    if (!segmentFile || segmentDamaged) return true;
    if (std::fwrite(packet, 1, kPacketSize, segmentFile) == kPacketSize) {
        segmentHasPackets = true;
        return true;
    }
    if (rolling) {
        segmentDamaged = true;  // not listed; the next cut starts afresh
    } else {
        TrimToWholeRecords(segmentFile, kPacketSize);
    }
    return false;
}

bool SegmentOutput::CloseSegment(bool& ok) {
    if (!segmentFile) return false;  // could not be opened; reported then
    const bool closed = std::fclose(segmentFile) == 0;
    segmentFile = nullptr;
    // Gone from the disk with its folder, the file was written to the end
    // but is no longer there to be fetched.
    const bool whole = closed && !segmentDamaged && PathExists(segmentPath);
    if (!whole) {
        std::remove(segmentPath);
        ok = false;
    }
    return whole;
}

bool SegmentOutput::ReplacePlaylist(const std::string& text) {
    const std::string bytes = OnDiskText(text);
    if (!ReplaceFileContents(playlistPath, playlistTempPath.c_str(), bytes.data(), bytes.size()))
        return false;
    playlistText = text;
    return true;
}

bool SegmentOutput::WriteRollingPlaylist(const uint32_t* numbers, size_t count,
                                         uint32_t emptySequence, bool end) {
    if (headerHead.empty()) {
        const char* tag = std::strstr(playlistHeader, kSequenceTag);
        headerHead.assign(playlistHeader,
                          static_cast<size_t>(tag - playlistHeader) + std::strlen(kSequenceTag));
    }
    // The same text as the header and the rewrite of a playlist kept open
    // and rewritten from the sequence number on.
    std::string text = headerHead;
    char digits[kMaxDigits];
    text.append(digits, PutDecimal(digits, count > 0 ? numbers[0] : emptySequence));
    text += '\n';
    for (size_t i = 0; i < count; ++i) {
        text.append(entryPrefix, entryPrefixLength);
        text.append(digits, PutDecimal(digits, numbers[i]));
        text += ".ts\n";
    }
    if (end) text += "#EXT-X-ENDLIST\n";
    std::memcpy(listed, numbers, count * sizeof *numbers);
    listedCount = count;
    return ReplacePlaylist(text);
}

bool SegmentOutput::Cut() {
    bool ok = true;
    const uint32_t closing = segmentNumber;
    const bool whole = CloseSegment(ok);
    if (firstCutPending) {
        firstCutPending = false;  // the first cut writes nothing and removes nothing
    } else {
        // The two newest finished segments, those of them that are whole on
        // disk: a gap left by a failure is never listed.
        uint32_t numbers[2];
        size_t count = 0;
        if (previousWhole && SegmentOnDisk(closing - 1)) numbers[count++] = closing - 1;
        if (whole) numbers[count++] = closing;
        ok = WriteRollingPlaylist(numbers, count, closing + 1, false) && ok;
        if (closing >= firstSegmentNumber + kKeptBehind) {
            BuildSegmentPath(closing - kKeptBehind, segmentPath);
            std::remove(segmentPath);  // a failed removal is ignored
        }
    }
    previousWhole = whole;
    segmentNumber += 1;
    // A segment that can't be opened (a folder gone, no rights) is missed:
    // its packets reach only the recording and the callback, and the next
    // cut tries the number after it.
    if (!OpenSegment()) ok = false;
    return ok;
}

bool SegmentOutput::EndStream() {
    if (!rolling) return true;
    rolling = false;
    bool ok = true;
    const uint32_t last = segmentNumber;
    uint32_t numbers[2];
    size_t count = 0;
    if (segmentFile && segmentHasPackets) {
        const bool whole = CloseSegment(ok);
        if (previousWhole && SegmentOnDisk(last - 1)) numbers[count++] = last - 1;
        if (whole) numbers[count++] = last;
    } else {
        // Nothing since the last cut: that cut's entries stay the newest.
        if (segmentFile) {
            std::fclose(segmentFile);
            segmentFile = nullptr;
            std::remove(segmentPath);
        }
        for (size_t i = 0; i < listedCount; ++i) {
            if (SegmentOnDisk(listed[i])) numbers[count++] = listed[i];
        }
        if (count == 0 && previousWhole && SegmentOnDisk(last - 1)) numbers[count++] = last - 1;
    }
    // Nothing ever finished: the playlist stays as it is (empty).
    if (count == 0) return ok;
    return WriteRollingPlaylist(numbers, count, last, true) && ok;
}

bool SegmentOutput::SetDurationTexts(uint32_t seconds) {
    if (entryPrefixLength == 0) return true;  // no rolling output
    char header[kTextSize], prefix[kTextSize];
    std::memcpy(header, playlistHeader, kTextSize);
    std::memcpy(prefix, entryPrefix, kTextSize);
    if (!ReplaceNumberAfter(header, kTargetTag, seconds) ||
        !ReplaceNumberAfter(prefix, kEntryTag, seconds) ||
        !Fits(RewriteLength(std::strlen(prefix), kMaxDigits)))
        return false;
    std::memcpy(playlistHeader, header, kTextSize);
    std::memcpy(entryPrefix, prefix, kTextSize);
    entryPrefixLength = static_cast<uint32_t>(std::strlen(entryPrefix));
    return true;
}

bool SegmentOutput::SwitchToSingleFile() {
    if (segmentFile) std::fclose(segmentFile);
    std::remove(segmentPath);  // the first segment file, still empty
    segmentDamaged = false;
    segmentFile = OpenPacketFile(segmentTemplate, segmentStreamBuffer, kStreamBuffer);
    rolling = false;
    // Behind whatever the playlist holds already (nothing before the first cut).
    return ReplacePlaylist(playlistText + singleFileHeader + singleFileEntry);
}

void SegmentOutput::Close() {
    if (segmentFile) std::fclose(segmentFile);
    segmentFile = nullptr;
    rolling = false;
}

}  // namespace ts188

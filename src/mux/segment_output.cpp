#include "mux/segment_output.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "mux/packet_file.h"
#include "mux/playlist_text.h"
#include "mux/ts_packet.h"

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

void SegmentOutput::BuildSegmentPath(uint32_t number) {
    std::memcpy(segmentPath, segmentTemplate, segmentStemLength);
    size_t n = segmentStemLength + PutDecimal(segmentPath + segmentStemLength, number);
    std::memcpy(segmentPath + n, ".ts", 4);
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
    BuildSegmentPath(segmentNumber);
    segmentFile = OpenPacketFile(segmentPath, segmentStreamBuffer, kStreamBuffer);
    if (!segmentFile) return false;

    const std::string host(hostText), url(segmentUrl);
    SetText(singleFileHeader, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:1\n");
    SetText(singleFileEntry, "#EXTINF:1,\nhttp://" + host + url + ".ts\n");
    SetText(playlistHeader, std::string("#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXT-X-MEDIA-SEQUENCE:") +
                                std::to_string(segmentNumber) + "\n");
    SetText(entryPrefix, "#EXTINF:3,\nhttp://" + host + url);
    std::memcpy(playlistPath, playlist, std::strlen(playlist) + 1);
    entryPrefixLength = static_cast<uint32_t>(std::strlen(entryPrefix));

    playlistFile = OpenForWriting(playlist, "w+b");
    return playlistFile != nullptr;
}

bool WriteFixedPlaylist(const char* fixedPlaylistPath, const char* fixedUrl, const char* hostText) {
    std::FILE* f = OpenForWriting(fixedPlaylistPath, "w+b");
    if (!f) return false;
    const std::string text =
        std::string("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:1\n#EXTINF:1,\nhttp://") +
        hostText + fixedUrl;
    const bool written = WritePlaylistText(f, text.data(), text.size());
    // A playlist that did not reach the disk is a failed creation.
    return (std::fclose(f) == 0) && written;
}

bool SegmentOutput::Write(const uint8_t* packet) {
    return !segmentFile || std::fwrite(packet, 1, kPacketSize, segmentFile) == kPacketSize;
}

bool SegmentOutput::Cut() {
    const bool closed = std::fclose(segmentFile) == 0;
    segmentFile = nullptr;
    if (firstCutPending) {
        firstCutPending = false;  // the first cut writes nothing and removes nothing
    } else {
        if (segmentNumber == firstSegmentNumber + 1) {
            WritePlaylistText(playlistFile, playlistHeader, std::strlen(playlistHeader));
        }
        char text[kTextSize];
        size_t n = PutDecimal(text, segmentNumber - 1);
        text[n++] = '\n';
        for (uint32_t number : {segmentNumber - 1, segmentNumber}) {
            std::memcpy(text + n, entryPrefix, entryPrefixLength);
            n += entryPrefixLength;
            n += PutDecimal(text + n, number);
            std::memcpy(text + n, ".ts\n", 4);
            n += 4;
        }
        // The text only grows from cut to cut, so nothing of an earlier
        // version is left behind and the file never needs truncating.
        std::fseek(playlistFile, static_cast<long>(sequenceOffset), SEEK_SET);
        WritePlaylistText(playlistFile, text, n);
        if (segmentNumber > firstSegmentNumber + 2) {
            BuildSegmentPath(segmentNumber - 3);
            std::remove(segmentPath);  // a failed removal is ignored
        }
    }
    segmentNumber += 1;
    BuildSegmentPath(segmentNumber);
    // When the next file can't be opened (a directory, no rights) the segment
    // output ends; the recording and the callback go on.
    segmentFile = OpenPacketFile(segmentPath, segmentStreamBuffer, kStreamBuffer);
    return closed;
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
    const char* tag = std::strstr(playlistHeader, kSequenceTag);
    const size_t upTo = static_cast<size_t>(tag - playlistHeader) + std::strlen(kSequenceTag);
    sequenceOffset = static_cast<uint32_t>(OnDiskLength(playlistHeader, upTo));
    return true;
}

bool SegmentOutput::SwitchToSingleFile() {
    std::fclose(segmentFile);
    std::remove(segmentPath);  // the first segment file, still empty
    segmentFile = OpenPacketFile(segmentTemplate, segmentStreamBuffer, kStreamBuffer);
    WritePlaylistText(playlistFile, singleFileHeader, std::strlen(singleFileHeader));
    WritePlaylistText(playlistFile, singleFileEntry, std::strlen(singleFileEntry));
    const bool closed = std::fclose(playlistFile) == 0;
    playlistFile = nullptr;
    return closed;
}

void SegmentOutput::Close() {
    for (std::FILE** f : {&segmentFile, &playlistFile}) {
        if (*f) std::fclose(*f);
        *f = nullptr;
    }
}

}  // namespace ts188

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

// The number after the media sequence tag of an earlier playlist, found at
// the start of whichever line holds it. A file without the tag is read at
// byte 56, where the two-entry playlists of one-digit durations have it.
bool ReadResumeNumber(const char* playlistPath, long& number) {
    static constexpr size_t kRead = 16384;  // far more than any playlist of ours
    std::string head(kRead, '\0');          // before the file is open: it may throw
    std::FILE* f = std::fopen(playlistPath, "rb");
    if (!f) return false;
    const size_t got = std::fread(head.data(), 1, kRead, f);
    std::fclose(f);
    head.resize(got);
    size_t at = 56;
    const size_t tagLength = std::strlen(kSequenceTag);
    for (size_t line = 0; line < got;) {
        if (head.compare(line, tagLength, kSequenceTag) == 0) {
            at = line + tagLength;
            break;
        }
        const size_t next = head.find('\n', line);
        if (next == std::string::npos) break;
        line = next + 1;
    }
    if (at >= got) return false;
    // One line of at most nine characters.
    char text[10] = {};
    size_t n = 0;
    while (n < 9 && at + n < got && head[at + n] != '\n') {
        text[n] = head[at + n];
        ++n;
    }
    number = ParseLeadingInteger(text);
    return number > 0;  // "0", "-2" or text: numbered as without resume
}

// Seconds of a 90 kHz duration rounded to the nearest whole one.
uint32_t RoundedSeconds(int64_t ticks) {
    return static_cast<uint32_t>((ticks < 0 ? 0 : ticks + 45000) / 90000);
}

// "1.040": a 90 kHz duration in seconds with three decimals.
void AppendSeconds(std::string& text, int64_t ticks) {
    const int64_t ms = (ticks < 0 ? 0 : ticks + 45) / 90;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    text += buf;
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
    currentTimes[0] = currentTimes[1] = StreamTimes{};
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
    urlPrefix = "http://" + host + url;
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
    for (size_t i = 0; i < historyCount; ++i) {
        Finished& f = HistoryAt(i);
        f.listed = false;
        for (size_t k = 0; k < count; ++k) f.listed = f.listed || f.number == numbers[k];
    }
    return ReplacePlaylist(text);
}

void SegmentOutput::NoteFrameStart(bool video, int64_t pts, bool key) {
    const int s = video ? 0 : 1;
    // A segment starts with a key frame when its first video frame is one.
    if (video && currentTimes[0].first == kNoTime) currentStartsWithKey = key;
    if (lastFrame[s] != kNoTime && pts > lastFrame[s]) frameInterval[s] = pts - lastFrame[s];
    lastFrame[s] = pts;
    StreamTimes& t = currentTimes[s];
    if (t.first == kNoTime) t.first = pts;
    t.last = pts;
}

int64_t SegmentOutput::ClosingDuration(int64_t nextStart) const {
    // Video times when the segment has video, else audio's.
    const int s = currentTimes[0].first != kNoTime ? 0 : 1;
    const StreamTimes& t = currentTimes[s];
    if (t.first == kNoTime) return 0;  // no frame began in it
    const int64_t end = (s == 0 && nextStart != kNoTime) ? nextStart : t.last + frameInterval[s];
    return end > t.first ? end - t.first : 0;
}

uint32_t SegmentOutput::TargetSeconds() const {
    const uint32_t configured = (configuredMs + 999) / 1000;
    return configured > longestRounded ? configured : longestRounded;
}

void SegmentOutput::Remember(uint32_t number, int64_t duration, bool startsWithKey, bool whole) {
    if (historyCount == kHistory) {
        // The oldest leaves the memory; still on disk, it leaves the disk too.
        Finished& oldest = HistoryAt(0);
        if (oldest.whole && !oldest.removed && mode == Mode::kKeyFrames) {
            char path[kTextSize];
            BuildSegmentPath(oldest.number, path);
            std::remove(path);
        }
        historyStart = (historyStart + 1) % kHistory;
        --historyCount;
    }
    Finished& f = HistoryAt(historyCount++);
    f = Finished{};
    f.number = number;
    f.duration = duration;
    f.startsWithKey = startsWithKey;
    f.whole = whole;
    if (whole) {
        const uint32_t rounded = RoundedSeconds(duration);
        if (rounded > longestRounded) longestRounded = rounded;
    }
}

// Durations are summed as the playlist shows them, in milliseconds: frame
// times lose a 90 kHz tick to rounding now and then, and three entries of
// "1.000" make three seconds for a player.
namespace {
int64_t ListedMs(int64_t ticks) { return (ticks < 0 ? 0 : ticks + 45) / 90; }
}  // namespace

size_t SegmentOutput::ChooseWindow(size_t* positions) {
    const int64_t wanted = int64_t{3} * TargetSeconds() * 1000;
    size_t count = 0;
    int64_t sum = 0;
    for (size_t i = historyCount; i-- > 0 && count < kMaxListed;) {
        const Finished& f = HistoryAt(i);
        if (!f.whole || f.removed) break;
        if (count > 0 && f.number + 1 != HistoryAt(positions[kMaxListed - count]).number) break;
        if (!SegmentOnDisk(f.number)) break;
        positions[kMaxListed - 1 - count] = i;
        ++count;
        sum += ListedMs(f.duration);
        if (count >= 3 && sum >= wanted) break;
    }
    // Ascending, at the front.
    for (size_t k = 0; k < count; ++k) positions[k] = positions[kMaxListed - count + k];
    return count;
}

bool SegmentOutput::WriteWindowPlaylist(bool end) {
    size_t positions[kMaxListed];
    const size_t count = ChooseWindow(positions);
    if (count == 0 && (end || playlistText.empty())) return true;  // nothing to list yet
    bool independent = count > 0;
    int64_t total = 0;
    for (size_t k = 0; k < count; ++k) {
        independent = independent && HistoryAt(positions[k]).startsWithKey;
        total += ListedMs(HistoryAt(positions[k]).duration);
    }
    char digits[kMaxDigits];
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:";
    text.append(digits, PutDecimal(digits, TargetSeconds()));
    text += "\n#EXT-X-MEDIA-SEQUENCE:";
    text.append(digits,
                PutDecimal(digits, count > 0 ? HistoryAt(positions[0]).number : segmentNumber + 1));
    text += '\n';
    if (independent) text += "#EXT-X-INDEPENDENT-SEGMENTS\n";
    for (size_t k = 0; k < count; ++k) {
        const Finished& f = HistoryAt(positions[k]);
        text += kEntryTag;
        AppendSeconds(text, f.duration);
        text += ",\n";
        text += urlPrefix;
        text.append(digits, PutDecimal(digits, f.number));
        text += ".ts\n";
    }
    if (end) text += "#EXT-X-ENDLIST\n";
    if (!ReplacePlaylist(text)) return false;
    // Those no longer listed start their time out of the playlist now.
    size_t next = 0;
    for (size_t i = 0; i < historyCount; ++i) {
        Finished& f = HistoryAt(i);
        const bool now = next < count && positions[next] == i;
        if (now) ++next;
        if (f.listed && !now) {
            f.left = true;
            f.keepFor = ListedMs(f.duration) + total;
            f.outFor = 0;
        }
        f.listed = now;
    }
    return true;
}

void SegmentOutput::AgeAndRemove(int64_t closingDuration) {
    for (size_t i = 0; i < historyCount; ++i) {
        Finished& f = HistoryAt(i);
        if (!f.left || f.removed) continue;
        f.outFor += ListedMs(closingDuration);
        if (f.outFor < f.keepFor) continue;
        char path[kTextSize];
        BuildSegmentPath(f.number, path);
        std::remove(path);  // a failed removal is ignored
        f.removed = true;
    }
}

void SegmentOutput::DropForgotten() {
    while (historyCount > 0) {
        const Finished& f = HistoryAt(0);
        // kTicks removes by number; its history only serves the events.
        const bool done = mode == Mode::kTicks
                              ? !f.listed && (f.evented || !eventsWanted || !f.whole)
                              : (f.removed || !f.whole) && !f.listed;
        if (!done) break;
        historyStart = (historyStart + 1) % kHistory;
        --historyCount;
    }
}

void SegmentOutput::QueueEvent(const Finished& f, bool last) {
    if (eventCount == kEventQueue) return;  // the host's callback is far behind
    Event& e = events[(eventFirst + eventCount++) % kEventQueue];
    e.number = f.number;
    e.seconds = static_cast<double>(f.duration) / 90000.0;
    e.startsWithKey = f.startsWithKey;
    e.last = last;
    BuildSegmentPath(f.number, e.path);
}

void SegmentOutput::QueueListedEvents(bool end) {
    if (!eventsWanted) return;
    // Each segment once, when a playlist first lists it; at the end the
    // newest listed one is told as the last (again, when told before).
    Finished* newest = nullptr;
    for (size_t i = 0; i < historyCount; ++i) {
        Finished& f = HistoryAt(i);
        if (!f.listed) continue;
        newest = &f;
    }
    for (size_t i = 0; i < historyCount; ++i) {
        Finished& f = HistoryAt(i);
        if (!f.listed || f.evented) continue;
        f.evented = true;
        if (end && &f == newest) continue;
        QueueEvent(f, false);
    }
    if (end && newest) QueueEvent(*newest, true);
}

size_t SegmentOutput::TakeEvents(Event* out, size_t max) {
    size_t n = 0;
    while (n < max && eventCount > 0) {
        out[n++] = events[eventFirst];
        eventFirst = (eventFirst + 1) % kEventQueue;
        --eventCount;
    }
    return n;
}

bool SegmentOutput::Cut(int64_t nextStart) {
    bool ok = true;
    const uint32_t closing = segmentNumber;
    const int64_t duration = ClosingDuration(nextStart);
    const bool closingKey = currentStartsWithKey;
    const bool whole = CloseSegment(ok);
    Remember(closing, duration, closingKey, whole);
    if (mode == Mode::kKeyFrames) {
        AgeAndRemove(duration);
        if (WriteWindowPlaylist(false)) {
            QueueListedEvents(false);
        } else {
            ok = false;
        }
    } else if (firstCutPending) {
        firstCutPending = false;  // the first cut writes nothing and removes nothing
    } else {
        // The two newest finished segments, those of them that are whole on
        // disk: a gap left by a failure is never listed.
        uint32_t numbers[2];
        size_t count = 0;
        if (previousWhole && SegmentOnDisk(closing - 1)) numbers[count++] = closing - 1;
        if (whole) numbers[count++] = closing;
        if (WriteRollingPlaylist(numbers, count, closing + 1, false)) {
            QueueListedEvents(false);
        } else {
            ok = false;
        }
        if (closing >= firstSegmentNumber + kKeptBehind) {
            BuildSegmentPath(closing - kKeptBehind, segmentPath);
            std::remove(segmentPath);  // a failed removal is ignored
        }
    }
    DropForgotten();
    previousWhole = whole;
    segmentNumber += 1;
    currentStartsWithKey = false;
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
    if (mode == Mode::kKeyFrames) {
        // A segment in which no frame began (the repeated tables, the tail
        // of a frame) is not listed.
        const bool frames =
            currentTimes[0].first != kNoTime || currentTimes[1].first != kNoTime;
        if (segmentFile && segmentHasPackets && frames) {
            const int64_t duration = ClosingDuration(kNoTime);
            const bool key = currentStartsWithKey;
            const bool whole = CloseSegment(ok);
            Remember(last, duration, key, whole);
        } else if (segmentFile) {
            // Nothing since the last cut: that cut's entries stay the newest.
            std::fclose(segmentFile);
            segmentFile = nullptr;
            std::remove(segmentPath);
        }
        if (!WriteWindowPlaylist(true)) return false;
        QueueListedEvents(true);
        return ok;
    }
    uint32_t numbers[2];
    size_t count = 0;
    if (segmentFile && segmentHasPackets) {
        const int64_t duration = ClosingDuration(kNoTime);
        const bool key = currentStartsWithKey;
        const bool whole = CloseSegment(ok);
        Remember(last, duration, key, whole);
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
    if (!WriteRollingPlaylist(numbers, count, last, true)) return false;
    QueueListedEvents(true);
    return ok;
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

#include "read/program_listing.h"

#include <cstring>
#include <new>

#include "base/crc32_mpeg.h"
#include "read/stream_table.h"

namespace ts188 {

namespace {

constexpr uint8_t kPatTableId = 0x00;
constexpr uint8_t kPmtTableId = 0x02;

// Descriptor tags that name the codec of a private stream.
constexpr uint8_t kAc3Descriptor = 0x6A;
constexpr uint8_t kEac3Descriptor = 0x7A;
constexpr uint8_t kTeletextDescriptor = 0x56;
constexpr uint8_t kSubtitleDescriptor = 0x59;
constexpr uint8_t kLanguageDescriptor = 0x0A;
constexpr uint8_t kRegistrationDescriptor = 0x05;

// The one CRC of the library's table sections, its table filled once.
uint32_t SectionCrc(const uint8_t* p, size_t n) {
    static const CrcTable table = [] {
        CrcTable t;
        FillCrcTable(t);
        return t;
    }();
    return crc32Mpeg(table, p, n);
}

// A whole section of `tableId` at the start of `bytes` (table_id up to the
// CRC), or an empty span: too short, another table, or a bad CRC.
ByteSpan WholeSection(ByteSpan bytes, uint8_t tableId) {
    if (bytes.size() < 12 || bytes[0] != tableId) return {};
    const size_t total = 3 + ((static_cast<size_t>(bytes[1] & 0x0F) << 8) | bytes[2]);
    if (total < 12 || total > bytes.size() || SectionCrc(bytes.data(), total) != 0) return {};
    return bytes.first(total);
}

void ReadDescriptors(ByteSpan s, size_t from, size_t end, ProgramListing::Stream& st) {
    for (size_t d = from; d + 2 <= end && d + 2 + s[d + 1] <= end; d += 2 + s[d + 1]) {
        const uint8_t tag = s[d], length = s[d + 1];
        if (tag == kLanguageDescriptor && length >= 3) {
            size_t n = 0;
            for (size_t k = 0; k < 3; ++k) {
                const char c = static_cast<char>(s[d + 2 + k]);
                if (c >= 0x20 && c < 0x7F) st.language[n++] = c;
            }
            st.language[n] = '\0';
        } else if (tag == kAc3Descriptor || tag == kEac3Descriptor || tag == kTeletextDescriptor ||
                   tag == kSubtitleDescriptor) {
            st.descriptorCodec = tag;
        } else if (tag == kRegistrationDescriptor && length >= 4 &&
                   std::memcmp(&s[d + 2], "AC-3", 4) == 0) {
            st.descriptorCodec = kAc3Descriptor;  // the registration of ATSC AC-3
        }
    }
}

// A map in force: its number, version and streams; false when `bytes`
// holds no whole map, or one not yet in force (current_next_indicator 0,
// passed over by the reader too).
bool ParseMap(ByteSpan bytes, ProgramListing::Map& out, size_t room) {
    const ByteSpan s = WholeSection(bytes, kPmtTableId);
    if (s.empty() || (s[5] & 0x01) == 0) return false;
    out.program = static_cast<uint32_t>(s[3] << 8 | s[4]);
    out.version = (s[5] >> 1) & 0x1F;
    out.streams.clear();
    const size_t end = s.size() - 4;  // before the CRC
    size_t at = 12 + ((static_cast<size_t>(s[10] & 0x0F) << 8) | s[11]);
    while (at + 5 <= end && out.streams.size() < room) {
        ProgramListing::Stream st;
        st.type = s[at];
        st.pid = static_cast<uint32_t>((s[at + 1] & 0x1F) << 8 | s[at + 2]);
        const size_t infoEnd = at + 5 + ((static_cast<size_t>(s[at + 3] & 0x0F) << 8) | s[at + 4]);
        if (infoEnd > end) break;
        ReadDescriptors(s, at + 5, infoEnd, st);
        out.streams.push_back(st);
        at = infoEnd;
    }
    return true;
}

// The reader's choice: the first video and the first audio stream it indexes.
void MarkIndexed(ProgramListing::Map& map) {
    bool video = false, audio = false;
    for (ProgramListing::Stream& st : map.streams) {
        if (!video && IsIndexedVideo(st.type)) {
            video = true;
            st.indexed = ProgramListing::Indexed::kVideo;
        } else if (!audio && IsIndexedAudio(st.type)) {
            audio = true;
            st.indexed = ProgramListing::Indexed::kAudio;
        }
    }
}

}  // namespace

void ProgramListing::TakePat(ByteSpan bytes) {
    if (havePat_) return;
    const ByteSpan s = WholeSection(bytes, kPatTableId);
    try {
        for (size_t at = 8; at + 4 + 4 <= s.size(); at += 4) {
            Map m;
            m.program = static_cast<uint32_t>(s[at] << 8 | s[at + 1]);
            m.pmtPid = static_cast<uint32_t>((s[at + 2] & 0x1F) << 8 | s[at + 3]);
            if (m.program == 0) continue;  // the network PID
            maps_.push_back(m);
            mapPids_.push_back(m.pmtPid);
        }
    } catch (const std::bad_alloc&) {
        // What could be listed stays; the index does not depend on it.
    }
    havePat_ = !maps_.empty();
}

void ProgramListing::TakeMap(uint32_t pid, ByteSpan bytes, uint32_t indexedProgram) {
    if (maps_.size() >= kMaxMaps || streamCount_ >= kMaxStreams) return;
    try {
        Map map;
        if (!ParseMap(bytes, map, kMaxStreams - streamCount_)) return;
        // The latest entry of that program: filled if still empty, else a
        // new version goes after it.
        size_t at = maps_.size();
        for (size_t i = 0; i < maps_.size(); ++i)
            if (maps_[i].pmtPid == pid && maps_[i].program == map.program) at = i;
        if (at == maps_.size()) return;  // a map the PAT does not name
        Map& latest = maps_[at];
        if (latest.version == map.version) return;  // a repetition
        map.pmtPid = pid;
        if (indexedProgram != 0 && map.program == indexedProgram) MarkIndexed(map);
        streamCount_ += map.streams.size();
        if (latest.version < 0)
            latest = std::move(map);
        else
            maps_.insert(maps_.begin() + static_cast<std::ptrdiff_t>(at) + 1, std::move(map));
    } catch (const std::bad_alloc&) {
    }
}

const char* ProgramListing::CodecName(uint32_t type, uint32_t descriptorCodec) {
    switch (type) {
        case 0x01: return "MPEG-1 video";
        case 0x02: return "MPEG-2 video";
        case 0x10: return "MPEG-4 video";
        case 0x1B: return "H.264";
        case 0x24: return "H.265";
        case 0x03: return "MPEG-1 audio";
        case 0x04: return "MPEG-2 audio";
        case 0x0F: return "AAC (ADTS)";
        case 0x11: return "AAC (LATM)";
        case 0x81: return "AC-3";
        case 0x87: return "E-AC-3";
        case 0x15: return "metadata";
        case 0x86: return "SCTE-35 splice";
        case 0x05:
        case 0x06:
            switch (descriptorCodec) {
                case kAc3Descriptor: return "AC-3";
                case kEac3Descriptor: return "E-AC-3";
                case kTeletextDescriptor: return "teletext";
                case kSubtitleDescriptor: return "DVB subtitles";
                default: return "private data";
            }
        case 0: return "none";
        default: return "unknown";
    }
}

}  // namespace ts188

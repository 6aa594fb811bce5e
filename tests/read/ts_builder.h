// A tiny transport stream writer for reader fixtures: tables, PES packets
// split over transport packets, and the muxer's summary packet. Header-only:
// the test folders compile their *_test.cpp files only.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mux/crc32_mpeg.h"

namespace readtest {

using Bytes = std::vector<uint8_t>;

// Builds transport stream fixtures in memory, 188 bytes a packet. The table builders wrap a
// section with its CRC into one packet, and PesPackets cuts a PES packet into as many as it needs;
// both start from detail::Packet, which writes the header over 0xFF filling. TsFile appends the
// results to one buffer and keeps the video and audio continuity counters, so that successive PES
// packets on a PID go on counting. A file is built in stream order, tables first, then written
// once with Write.
constexpr uint16_t kPmtPid = 0x0110;
constexpr uint16_t kPcrPid = 0x0100;
constexpr uint16_t kVideoPid = 0x1011;
constexpr uint16_t kAudioPid = 0x010F;

// program_number, program_map_PID
Bytes PatPacket(const std::vector<std::pair<uint16_t, uint16_t>>& programs);
// stream_type, elementary_PID
Bytes PmtPacket(uint16_t pmtPid, uint16_t pcrPid,
                const std::vector<std::pair<uint8_t, uint16_t>>& streams);
// A PES header: 00 00 01 id, length 0, 0x81, flags, PES_header_data_length,
// then the PTS when given (PTS_DTS_flags '10', else '00').
Bytes PesHeader(uint8_t streamId, std::optional<uint64_t> pts);
// The PES bytes on `pid`, 184 payload bytes a packet; the last packet is
// filled up with adaptation field stuffing.
Bytes PesPackets(uint16_t pid, const Bytes& pes, uint8_t& continuity);
// A packet on `pid` with only a PCR adaptation field.
Bytes PcrPacket(uint16_t pid);
// Ends up on PID 0x0195 with unit start set. Behind the marker come the duration at byte 13 and
// the counts at bytes 21 and 25, low byte first.
Bytes SummaryPacket(double duration, uint32_t videoCount, uint32_t audioCount);
// The same table packet with its payload moved behind an adaptation field of
// `length` bytes (as some muxers pad their tables).
Bytes WithAdaptationField(const Bytes& packet, uint8_t length);

// A stream of our muxer's layout: PAT, PMT (H.264 or `videoType`, AAC or
// `audioType`), then whatever is added.
struct TsFile {
    Bytes bytes;
    // Counter for the next video packet; PesPackets advances it through a reference.
    uint8_t videoCc = 0;
    uint8_t audioCc = 0;

    // Appends the bytes as they are and leaves the counters alone, so packets added this way carry
    // whatever continuity they were built with.
    TsFile& Add(const Bytes& more);
    TsFile& Tables(uint8_t videoType = 0x1B, uint8_t audioType = 0x0F);
    TsFile& Video(double seconds, const Bytes& data);
    TsFile& Audio(double seconds, const Bytes& data);
    void Write(const std::string& path) const;
};

uint64_t Pts(double seconds);  // 90 kHz, truncated
Bytes Concat(std::initializer_list<Bytes> parts);
// `count` bytes of a fixed pattern that holds no 00 00 01.
Bytes Filler(size_t count, uint8_t seed = 0x11);

namespace detail {

// `control` is adaptation_field_control: 1 payload only, 2 adaptation field only, 3 both. The 0xFF
// filling doubles as padding behind a section and as stuffing in an adaptation field, so callers
// write only the bytes that matter.
inline Bytes Packet(uint16_t pid, bool unitStart, uint8_t control, uint8_t continuity) {
    Bytes p(188, 0xFF);
    p[0] = 0x47;
    // The PID's upper 5 bits share this byte with the flags: PID 0x1011 with unit start gives
    // 0x50, then 0x11.
    p[1] = static_cast<uint8_t>((unitStart ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
    p[2] = static_cast<uint8_t>(pid);
    p[3] = static_cast<uint8_t>((control << 4) | (continuity & 0x0F));
    return p;
}

// The section must fit in the 183 bytes behind the pointer_field; the copy has no check of its
// own.
inline void PutSection(Bytes& p, const Bytes& section) {
    p[4] = 0x00;  // pointer_field
    std::memcpy(p.data() + 5, section.data(), section.size());
}

inline Bytes WithCrc(Bytes section) {
    ts188::CrcTable table{};
    ts188::FillCrcTable(table);
    const uint32_t crc = ts188::crc32Mpeg(table, section.data(), section.size());
    // High byte first, as the section carries its CRC.
    for (int shift = 24; shift >= 0; shift -= 8)
        section.push_back(static_cast<uint8_t>(crc >> shift));
    return section;
}

}  // namespace detail

inline uint64_t Pts(double seconds) { return static_cast<uint64_t>(seconds * 90000.0); }

inline Bytes PatPacket(const std::vector<std::pair<uint16_t, uint16_t>>& programs) {
    // Counts what follows the length field: 5 fixed bytes, 4 per program, 4 of CRC. One program
    // gives 13, a section of 16 bytes in all. Up to 42 programs fit in the packet.
    const size_t sectionLength = 9 + 4 * programs.size();
    Bytes s = {0x00,
               static_cast<uint8_t>(0xB0 | (sectionLength >> 8)),
               static_cast<uint8_t>(sectionLength),
               0x00,
               0x00,
               0xC1,
               0x00,
               0x00};
    for (auto [number, pid] : programs) {
        // 0xE0 sets the three reserved bits above the 13-bit PID: 0x0110 becomes E1 10.
        s.insert(s.end(), {static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number),
                           static_cast<uint8_t>(0xE0 | (pid >> 8)), static_cast<uint8_t>(pid)});
    }
    Bytes p = detail::Packet(0x0000, true, 1, 0);
    detail::PutSection(p, detail::WithCrc(s));
    return p;
}

inline Bytes PmtPacket(uint16_t pmtPid, uint16_t pcrPid,
                       const std::vector<std::pair<uint8_t, uint16_t>>& streams) {
    // 9 fixed bytes, 5 per stream and 4 of CRC: two streams give 23. In the finished packet the
    // low byte of this length is byte 7, and the first stream entry starts at byte 17; tests that
    // damage a PMT count on these positions.
    const size_t sectionLength = 13 + 5 * streams.size();
    Bytes s = {0x02,
               static_cast<uint8_t>(0xB0 | (sectionLength >> 8)),
               static_cast<uint8_t>(sectionLength),
               0x00,
               0x01,
               0xC1,
               0x00,
               0x00,
               static_cast<uint8_t>(0xE0 | (pcrPid >> 8)),
               static_cast<uint8_t>(pcrPid),
               0xF0,
               0x00};
    for (auto [type, pid] : streams) {
        s.insert(s.end(), {type, static_cast<uint8_t>(0xE0 | (pid >> 8)), static_cast<uint8_t>(pid),
                           0xF0, 0x00});
    }
    Bytes p = detail::Packet(pmtPid, true, 1, 0);
    detail::PutSection(p, detail::WithCrc(s));
    return p;
}

inline Bytes PesHeader(uint8_t streamId, std::optional<uint64_t> pts) {
    Bytes h = {0x00,
               0x00,
               0x01,
               streamId,
               0x00,
               0x00,
               0x81,
               static_cast<uint8_t>(pts ? 0x80 : 0x00),
               static_cast<uint8_t>(pts ? 5 : 0)};
    if (pts) {
        // A PTS has 33 bits, so larger values wrap. The bits are spread 3, 8, 7, 8, 7 over five
        // bytes with a marker bit at the end of the first, third and fifth: 90000 becomes 21 00 05
        // BF 21.
        const uint64_t v = *pts & 0x1FFFFFFFFull;
        h.insert(h.end(),
                 {static_cast<uint8_t>(0x21 | ((v >> 29) & 0x0E)), static_cast<uint8_t>(v >> 22),
                  static_cast<uint8_t>(((v >> 14) & 0xFE) | 1), static_cast<uint8_t>(v >> 7),
                  static_cast<uint8_t>(((v << 1) & 0xFE) | 1)});
    }
    return h;
}

inline Bytes PesPackets(uint16_t pid, const Bytes& pes, uint8_t& continuity) {
    Bytes out;
    size_t pos = 0;
    bool first = true;
    // `first` makes an empty PES still yield one packet, filled with stuffing.
    while (first || pos < pes.size()) {
        const size_t remaining = pes.size() - pos;
        Bytes p;
        if (remaining >= 184) {
            p = detail::Packet(pid, first, 1, continuity);
            std::memcpy(p.data() + 4, pes.data() + pos, 184);
            pos += 184;
        } else {
            p = detail::Packet(pid, first, 3, continuity);
            // With 46 bytes left the field length is 137 and the payload starts at 142, ending
            // exactly at 188. With 183 left the length is 0 and the length byte alone fills the
            // gap.
            const size_t stuffing = 183 - remaining;  // adaptation_field_length
            p[4] = static_cast<uint8_t>(stuffing);
            // The flags byte counts toward the field length, so it exists only when that is above
            // 0.
            if (stuffing > 0) p[5] = 0x00;
            std::memcpy(p.data() + 5 + stuffing, pes.data() + pos, remaining);
            pos = pes.size();
        }
        continuity = static_cast<uint8_t>((continuity + 1) & 0x0F);
        out.insert(out.end(), p.begin(), p.end());
        first = false;
    }
    return out;
}

inline Bytes PcrPacket(uint16_t pid) {
    Bytes p = detail::Packet(pid, false, 2, 0);
    // The largest length: 4 header bytes, the length byte and 183 more make 188, leaving no
    // payload.
    p[4] = 183;
    p[5] = 0x10;
    std::memset(p.data() + 6, 0, 6);
    return p;
}

inline Bytes SummaryPacket(double duration, uint32_t videoCount, uint32_t audioCount) {
    Bytes p(188, 0x00);
    p[0] = 0x47;
    p[1] = 0x41;
    p[2] = 0x95;
    p[3] = 0x10;
    std::memset(p.data() + 8, 0x99, 4);
    p[12] = 0x01;
    uint64_t bits = 0;
    // Takes the bit pattern of the double, which the shifts below then store low byte first
    // whatever the host's byte order.
    std::memcpy(&bits, &duration, 8);
    for (int i = 0; i < 8; ++i) p[13 + i] = static_cast<uint8_t>(bits >> (8 * i));
    for (int i = 0; i < 4; ++i) p[21 + i] = static_cast<uint8_t>(videoCount >> (8 * i));
    for (int i = 0; i < 4; ++i) p[25 + i] = static_cast<uint8_t>(audioCount >> (8 * i));
    return p;
}

inline Bytes WithAdaptationField(const Bytes& packet, uint8_t length) {
    Bytes p(packet.begin(), packet.begin() + 4);
    p[3] = static_cast<uint8_t>(0x30 | (packet[3] & 0x0F));
    p.push_back(length);
    if (length > 0) p.push_back(0x00);
    while (p.size() < 5u + length) p.push_back(0xFF);
    // The payload moves back by 1 + `length` bytes and loses as many at its end. With length 10 it
    // keeps bytes 4 to 176 of the original, so the section must end before the cut; what is lost
    // is then only padding.
    p.insert(p.end(), packet.begin() + 4, packet.begin() + static_cast<long>(188 - p.size() + 4));
    return p;
}

inline TsFile& TsFile::Add(const Bytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
}

inline TsFile& TsFile::Tables(uint8_t videoType, uint8_t audioType) {
    Add(PatPacket({{1, kPmtPid}}));
    return Add(PmtPacket(kPmtPid, kPcrPid, {{videoType, kVideoPid}, {audioType, kAudioPid}}));
}

inline TsFile& TsFile::Video(double seconds, const Bytes& data) {
    return Add(PesPackets(kVideoPid, Concat({PesHeader(0xE0, Pts(seconds)), data}), videoCc));
}

inline TsFile& TsFile::Audio(double seconds, const Bytes& data) {
    return Add(PesPackets(kAudioPid, Concat({PesHeader(0xC0, Pts(seconds)), data}), audioCc));
}

inline void TsFile::Write(const std::string& path) const {
    // Binary mode keeps newline bytes in the stream from being translated; the destructor flushes
    // and closes the file before the function returns.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Values stay within 0x20 to 0xDF, so neither a start code nor the 0xFF of an ADTS header can
// appear by chance. Different seeds shift the pattern, which tells one payload from another.
inline Bytes Filler(size_t count, uint8_t seed) {
    Bytes out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<uint8_t>(0x20 + ((seed + i * 7) % 0xC0));
    return out;
}

}  // namespace readtest

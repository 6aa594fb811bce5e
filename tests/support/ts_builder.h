// Hand-built transport streams for the tests: single packets (tables, PCR,
// the muxer's summary packet), PES packets split over transport packets, and
// TsBuilder, which appends them to a file's bytes with a continuity counter
// per PID and gives each call's first packet number, so that a test can name
// the packets a cut must start and end at. Header-only: each test folder
// compiles its own *_test.cpp files and test_support.cpp only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

#include "base/crc32_mpeg.h"

namespace tsbuild {

using Bytes = std::vector<uint8_t>;

constexpr size_t kPacket = 188;
constexpr uint16_t kPmtPid = 0x0110;
constexpr uint16_t kPcrPid = 0x0100;
constexpr uint16_t kVideoPid = 0x1011;
constexpr uint16_t kAudioPid = 0x010F;
constexpr uint16_t kNullPid = 0x1FFF;

using Streams = std::vector<std::pair<uint8_t, uint16_t>>;    // stream_type, elementary_PID
using Programs = std::vector<std::pair<uint16_t, uint16_t>>;  // program_number, program_map_PID

// H.264 video and AAC audio, as our muxer declares them.
inline Streams DefaultStreams() { return {{0x1B, kVideoPid}, {0x0F, kAudioPid}}; }

// ---- times ---------------------------------------------------------------

// 90 kHz ticks, truncated.
inline uint64_t Pts(double seconds) { return static_cast<uint64_t>(seconds * 90000.0); }

// Video times on the 45 kHz scale of the reader's index: 90 kHz ticks, the
// lowest bit dropped. VideoTime(i) is exactly the time the index holds for
// Ticks(i).
inline uint64_t Ticks(int frame) { return 90000 + 3600ull * static_cast<uint64_t>(frame); }
inline double TimeOf(uint64_t pts) { return static_cast<double>(pts >> 1) / 45000.0; }
inline double VideoTime(int frame) { return TimeOf(Ticks(frame)); }

// ---- elementary stream bytes ---------------------------------------------

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// `count` bytes of a fixed pattern that holds no 00 00 01.
inline Bytes Filler(size_t count, uint8_t seed = 0x11) {
    Bytes out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<uint8_t>(0x20 + ((seed + i * 7) % 0xC0));
    return out;
}

// An H.264 access unit: delimiter, an IDR (key) or non-IDR slice, filler
// that holds no start code. `extra` goes between delimiter and slice.
inline Bytes AccessUnit(bool key, size_t filler = 200, const Bytes& extra = {}) {
    return Concat({{0x00, 0x00, 0x00, 0x01, 0x09, 0xF0},
                   extra,
                   {0x00, 0x00, 0x00, 0x01, static_cast<uint8_t>(key ? 0x65 : 0x41)},
                   Filler(filler, 0)});
}

// A prefix NAL unit (type 14) with its svc_extension_flag.
inline Bytes PrefixNal(bool svc) {
    return {0x00, 0x00, 0x00, 0x01, 0x6E, static_cast<uint8_t>(svc ? 0xC0 : 0x40), 0x80, 0x07};
}

// A PES header: 00 00 01 id, length 0, 0x81, flags, PES_header_data_length,
// then the PTS when given (PTS_DTS_flags '10', else '00') and `stuffing`.
inline Bytes PesHeader(uint8_t streamId, std::optional<uint64_t> pts, const Bytes& stuffing = {}) {
    const size_t dataLength = (pts ? 5 : 0) + stuffing.size();
    Bytes h = {0x00,
               0x00,
               0x01,
               streamId,
               0x00,
               0x00,
               0x81,
               static_cast<uint8_t>(pts ? 0x80 : 0x00),
               static_cast<uint8_t>(dataLength)};
    if (pts) {
        const uint64_t v = *pts & 0x1FFFFFFFFull;
        h.insert(h.end(),
                 {static_cast<uint8_t>(0x21 | ((v >> 29) & 0x0E)), static_cast<uint8_t>(v >> 22),
                  static_cast<uint8_t>(((v >> 14) & 0xFE) | 1), static_cast<uint8_t>(v >> 7),
                  static_cast<uint8_t>(((v << 1) & 0xFE) | 1)});
    }
    h.insert(h.end(), stuffing.begin(), stuffing.end());
    return h;
}

// ---- packets ---------------------------------------------------------------

// One packet: `payload` (cut to what fits) after the 4-byte header and, when
// `adaptation` holds its bytes (length byte excluded), the adaptation field;
// 0xFF up to the end.
inline Bytes Packet(uint16_t pid, bool unitStart, const Bytes& payload,
                    const std::optional<Bytes>& adaptation = std::nullopt, uint8_t continuity = 0) {
    Bytes p(kPacket, 0xFF);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((unitStart ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
    p[2] = static_cast<uint8_t>(pid);
    const uint8_t control = adaptation ? (payload.empty() ? 2 : 3) : 1;
    p[3] = static_cast<uint8_t>((control << 4) | (continuity & 0x0F));
    size_t at = 4;
    if (adaptation) {
        p[at++] = static_cast<uint8_t>(adaptation->size());
        std::copy(adaptation->begin(), adaptation->end(), p.begin() + static_cast<long>(at));
        at += adaptation->size();
    }
    const size_t room = std::min(payload.size(), kPacket - at);
    std::copy(payload.begin(), payload.begin() + static_cast<long>(room),
              p.begin() + static_cast<long>(at));
    return p;
}

// A section (table_id up to the CRC) in one packet: pointer_field 0, the
// section, its CRC.
inline Bytes SectionPacket(uint16_t pid, Bytes section, uint8_t continuity = 0) {
    ts188::CrcTable table{};
    ts188::FillCrcTable(table);
    const uint32_t crc = ts188::crc32Mpeg(table, section.data(), section.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        section.push_back(static_cast<uint8_t>(crc >> shift));
    section.insert(section.begin(), 0x00);  // pointer_field
    return Packet(pid, true, section, std::nullopt, continuity);
}

inline Bytes PatPacket(const Programs& programs = {{1, kPmtPid}}, uint8_t continuity = 0) {
    const size_t length = 9 + 4 * programs.size();
    Bytes s = {0x00,
               static_cast<uint8_t>(0xB0 | (length >> 8)),
               static_cast<uint8_t>(length),
               0x00,
               0x00,  // transport_stream_id 0, as our muxer writes it
               0xC1,
               0x00,
               0x00};
    for (auto [number, pid] : programs)
        s.insert(s.end(), {static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number),
                           static_cast<uint8_t>(0xE0 | (pid >> 8)), static_cast<uint8_t>(pid)});
    return SectionPacket(0x0000, s, continuity);
}

inline Bytes PmtPacket(uint16_t pmtPid, uint16_t pcrPid, const Streams& streams,
                       uint8_t continuity = 0, uint8_t version = 0) {
    const size_t length = 13 + 5 * streams.size();
    Bytes s = {0x02,
               static_cast<uint8_t>(0xB0 | (length >> 8)),
               static_cast<uint8_t>(length),
               0x00,
               0x01,
               static_cast<uint8_t>(0xC1 | ((version & 0x1F) << 1)),
               0x00,
               0x00,
               static_cast<uint8_t>(0xE0 | (pcrPid >> 8)),
               static_cast<uint8_t>(pcrPid),
               0xF0,
               0x00};
    for (auto [type, pid] : streams)
        s.insert(s.end(), {type, static_cast<uint8_t>(0xE0 | (pid >> 8)), static_cast<uint8_t>(pid),
                           0xF0, 0x00});
    return SectionPacket(pmtPid, s, continuity);
}

// One stream of a program map written by MapPacket, with its descriptors.
struct MapStream {
    uint8_t type;
    uint16_t pid;
    Bytes descriptors;
};

// A program map with descriptors and a version of its own.
inline Bytes MapPacket(uint16_t pmtPid, uint16_t program, uint8_t version,
                       const std::vector<MapStream>& streams, uint8_t continuity = 0) {
    Bytes s = {0x02,
               0xB0,
               0x00,
               static_cast<uint8_t>(program >> 8),
               static_cast<uint8_t>(program),
               static_cast<uint8_t>(0xC1 | ((version & 0x1F) << 1)),
               0x00,
               0x00,
               0xE1,
               0x00,
               0xF0,
               0x00};
    for (const MapStream& st : streams) {
        s.insert(s.end(),
                 {st.type, static_cast<uint8_t>(0xE0 | (st.pid >> 8)), static_cast<uint8_t>(st.pid),
                  0xF0, static_cast<uint8_t>(st.descriptors.size())});
        s.insert(s.end(), st.descriptors.begin(), st.descriptors.end());
    }
    s[2] = static_cast<uint8_t>(s.size() - 3 + 4);  // section_length, with the CRC
    return SectionPacket(pmtPid, s, continuity);
}

// ISO_639_language_descriptor of one code, audio_type 0.
inline Bytes LanguageDescriptor(const char* code) {
    return {0x0A,
            0x04,
            static_cast<uint8_t>(code[0]),
            static_cast<uint8_t>(code[1]),
            static_cast<uint8_t>(code[2]),
            0x00};
}

// A packet on `pid` with only a PCR adaptation field (the PCR is zero).
inline Bytes PcrPacket(uint16_t pid, uint8_t continuity = 0) {
    Bytes field(183, 0xFF);
    field[0] = 0x10;
    std::memset(field.data() + 1, 0, 6);
    return Packet(pid, false, {}, field, continuity);
}

// The PES bytes on `pid`, 184 payload bytes a packet, the last packet filled
// up with adaptation field stuffing; `continuity` counts on. A non-empty
// `firstAdaptation` puts an adaptation field of these bytes into the first
// packet.
inline Bytes PesPackets(uint16_t pid, const Bytes& pes, uint8_t& continuity,
                        const Bytes& firstAdaptation = {}) {
    Bytes out;
    size_t pos = 0;
    bool start = true;
    while (start || pos < pes.size()) {
        size_t room = 184;
        Bytes field;
        if (start && !firstAdaptation.empty()) {
            field = firstAdaptation;
            room -= 1 + field.size();
        }
        const size_t left = pes.size() - pos;
        if (left < room) {
            // Stuffing: grow the adaptation field until the data end the packet.
            if (field.empty()) {
                field.assign(183 - left, 0xFF);
                if (!field.empty()) field[0] = 0x00;
            } else {
                field.resize(field.size() + room - left, 0xFF);
            }
            room = left;
        }
        const Bytes payload(pes.begin() + static_cast<long>(pos),
                            pes.begin() + static_cast<long>(pos + room));
        const Bytes p = Packet(pid, start, payload,
                               room < 184 ? std::optional<Bytes>(field) : std::nullopt, continuity);
        continuity = static_cast<uint8_t>((continuity + 1) & 0x0F);
        out.insert(out.end(), p.begin(), p.end());
        pos += room;
        start = false;
    }
    return out;
}

// The summary packet our muxer ends a recording with.
inline Bytes SummaryPacket(double duration, uint32_t videoCount, uint32_t audioCount) {
    Bytes p(kPacket, 0x00);
    p[0] = 0x47;
    p[1] = 0x41;
    p[2] = 0x95;
    p[3] = 0x10;
    std::memset(p.data() + 8, 0x99, 4);
    p[12] = 0x01;
    uint64_t bits = 0;
    std::memcpy(&bits, &duration, 8);
    for (int i = 0; i < 8; ++i) p[13 + i] = static_cast<uint8_t>(bits >> (8 * i));
    for (int i = 0; i < 4; ++i) p[21 + i] = static_cast<uint8_t>(videoCount >> (8 * i));
    for (int i = 0; i < 4; ++i) p[25 + i] = static_cast<uint8_t>(audioCount >> (8 * i));
    return p;
}

// The same table packet with its payload moved behind an adaptation field of
// `length` bytes (as some muxers pad their tables).
inline Bytes WithAdaptationField(const Bytes& packet, uint8_t length) {
    Bytes p(packet.begin(), packet.begin() + 4);
    p[3] = static_cast<uint8_t>(0x30 | (packet[3] & 0x0F));
    p.push_back(length);
    if (length > 0) p.push_back(0x00);
    while (p.size() < 5u + length) p.push_back(0xFF);
    p.insert(p.end(), packet.begin() + 4,
             packet.begin() + static_cast<long>(kPacket - p.size() + 4));
    return p;
}

// The same 188-byte packets, each behind a 4-byte prefix (as in .m2ts
// files): a counting timestamp that holds no sync byte.
inline Bytes Prefixed(const Bytes& packets) {
    Bytes out;
    for (size_t at = 0, n = 0; at + kPacket <= packets.size(); at += kPacket, ++n) {
        const uint32_t stamp = static_cast<uint32_t>(0x01000000 + n * 1200);
        out.insert(out.end(), {static_cast<uint8_t>(stamp >> 24), static_cast<uint8_t>(stamp >> 16),
                               static_cast<uint8_t>(stamp >> 8), static_cast<uint8_t>(stamp)});
        out.insert(out.end(), packets.begin() + static_cast<long>(at),
                   packets.begin() + static_cast<long>(at + kPacket));
    }
    return out;
}

using ts188test::WriteFile;

// ---- whole files -------------------------------------------------------------

class TsBuilder {
  public:
    size_t Packets() const { return bytes.size() / kPacket; }

    // Appends whole packets as they stand; the number of the first.
    size_t Add(const Bytes& packets) {
        const size_t number = Packets();
        bytes.insert(bytes.end(), packets.begin(), packets.end());
        return number;
    }

    // The next continuity_counter of `pid`; PesPackets counts it on.
    uint8_t& Continuity(uint16_t pid) { return continuity_[pid]; }

    size_t Packet(uint16_t pid, bool unitStart, const Bytes& payload,
                  const std::optional<Bytes>& adaptation = std::nullopt) {
        return Add(tsbuild::Packet(pid, unitStart, payload, adaptation, Next(pid)));
    }
    size_t Null() { return Packet(kNullPid, false, Bytes(184, 0xFF)); }
    size_t Pat(const Programs& programs = {{1, kPmtPid}}) {
        return Add(PatPacket(programs, Next(0x0000)));
    }
    size_t Pmt(const Streams& streams = DefaultStreams(), uint16_t pcrPid = kPcrPid,
               uint16_t pmtPid = kPmtPid, uint8_t version = 0) {
        return Add(PmtPacket(pmtPid, pcrPid, streams, Next(pmtPid), version));
    }
    size_t Pcr(uint16_t pid = kPcrPid) { return Add(PcrPacket(pid, Next(pid))); }

    // PAT and PMT; the PAT's number.
    size_t Tables(const Streams& streams = DefaultStreams(), uint16_t pcrPid = kPcrPid) {
        const size_t pat = Pat();
        Pmt(streams, pcrPid);
        return pat;
    }
    // PAT, PMT, PCR as the muxer writes them; the PAT's number.
    size_t Group(const Streams& streams = DefaultStreams(), uint16_t pcrPid = kPcrPid) {
        const size_t pat = Tables(streams, pcrPid);
        Pcr(pcrPid);
        return pat;
    }

    // One PES packet over as many packets as it needs (see PesPackets).
    size_t Pes(uint16_t pid, const Bytes& pes, const Bytes& firstAdaptation = {}) {
        return Add(PesPackets(pid, pes, continuity_[pid], firstAdaptation));
    }
    size_t Video(uint64_t pts, const Bytes& es, uint16_t pid = kVideoPid) {
        return Pes(pid, Concat({PesHeader(0xE0, pts), es}));
    }
    size_t Audio(uint64_t pts, const Bytes& es, uint16_t pid = kAudioPid) {
        return Pes(pid, Concat({PesHeader(0xC0, pts), es}));
    }
    // Seconds go through Pts(): a double would convert to ticks silently.
    size_t Video(double, const Bytes&, uint16_t = kVideoPid) = delete;
    size_t Audio(double, const Bytes&, uint16_t = kAudioPid) = delete;

    // Video frame i at Ticks(i); audio of frame i, 10 ms after its video.
    size_t Frame(int frame, bool key) { return Video(Ticks(frame), AccessUnit(key)); }
    size_t Audio(int frame, uint16_t pid = kAudioPid) {
        return Audio(Ticks(frame) + 900, Bytes(150, 0x5A), pid);
    }

    void Write(const std::string& path) const { WriteFile(path, bytes); }

    // Packets [from, to) of the file.
    Bytes Slice(size_t from, size_t to) const {
        return Bytes(bytes.begin() + static_cast<long>(from * kPacket),
                     bytes.begin() + static_cast<long>(to * kPacket));
    }

    Bytes bytes;

  private:
    uint8_t Next(uint16_t pid) {
        uint8_t& cc = continuity_[pid];
        const uint8_t now = cc;
        cc = static_cast<uint8_t>((cc + 1) & 0x0F);
        return now;
    }

    std::map<uint16_t, uint8_t> continuity_;
};

}  // namespace tsbuild

/*
 * Lays out the packets that carry no media: program tables, a clock packet and a private summary.
 * The Build functions keep no state and overwrite the caller's whole packet buffer. ProgramTables
 * holds what lasts between calls: the CRC table, a continuity counter for each table and the
 * latest summary's duration. NextPmt also maps codecs to stream types for BuildPmt.
 */
#include "mux/program_tables.h"

#include <cstring>

#include "mux/ts_packet.h"
#include "ts188.h"

namespace ts188 {

uint8_t VideoStreamType(int codec) {
    switch (codec) {
        case CODECTYPE_MPEG2: return 0x02;
        case CODECTYPE_H264: return 0x1B;
        case CODECTYPE_HEVC: return 0x24;
        default: return 0;
    }
}

uint8_t AudioStreamType(int codec) {
    switch (codec) {
        case AUDIOCODECTYPE_MPEG: return 0x03;
        case AUDIOCODECTYPE_AAC: return 0x0F;
        default: return 0;
    }
}

// `crc` must already be filled, as the ProgramTables constructor does. The section takes p[5] to
// p[20]; the 0xFF bytes behind it stay as stuffing.
void BuildPat(const CrcTable& crc, uint8_t continuity, uint8_t* p) {
    std::memset(p, 0xFF, kPacketSize);
    p[0] = kSyncByte;
    p[1] = 0x40;               // payload_unit_start_indicator 1, PID 12..8
    p[2] = 0x00;               // PID 7..0: 0x0000
    p[3] = 0x10 | continuity;  // adaptation_field_control 01, continuity_counter
    p[4] = 0x00;               // pointer_field
    p[5] = 0x00;               // table_id: program_association_section
    p[6] = 0xB0;               // section_syntax_indicator 1, '0', reserved 11, length 11..8
    // The length counts from p[8] to the end of the CRC: 5 header bytes, 4 for the one program and
    // 4 of CRC make 13.
    p[7] = 0x0D;               // section_length 13
    Put16(p + 8, 0x0000);      // transport_stream_id
    p[10] = 0xC1;              // reserved 11, version_number 0, current_next_indicator 1
    p[11] = 0x00;              // section_number
    p[12] = 0x00;              // last_section_number
    Put16(p + 13, 0x0001);     // program_number 1
    Put16(p + 15, 0xE000 | kPmtPid);  // reserved 111, program_map_PID
    Put32(p + 17, crc32Mpeg(crc, p + 5, 12));  // CRC_32 over table_id..PID
}

// Video and audio are both listed whatever their types, so a codec without a stream type appears
// with type 0.
void BuildPmt(const CrcTable& crc, uint8_t continuity, uint8_t videoStreamType,
              uint8_t audioStreamType, bool withSummary, uint8_t* p) {
    std::memset(p, 0xFF, kPacketSize);
    p[0] = kSyncByte;
    p[1] = 0x40 | (kPmtPid >> 8);  // payload_unit_start_indicator 1, PID 12..8
    p[2] = kPmtPid & 0xFF;         // PID 7..0
    p[3] = 0x10 | continuity;      // payload only, continuity_counter
    p[4] = 0x00;                   // pointer_field
    p[5] = 0x02;                   // table_id: TS_program_map_section
    p[6] = 0xB0;                   // section_syntax_indicator 1, '0', reserved 11, length 11..8
    // 9 bytes before the stream entries, 5 for each entry and 4 of CRC: 9 + 10 + 4 = 23, or 28
    // with the summary. It must agree with the entries written below.
    p[7] = withSummary ? 28 : 23;  // section_length
    Put16(p + 8, 0x0001);          // program_number 1
    p[10] = 0xC1;                  // version_number 0, current_next_indicator 1
    p[11] = 0x00;                  // section_number
    p[12] = 0x00;                  // last_section_number
    Put16(p + 13, 0xE000 | kPcrPid);  // reserved 111, PCR_PID
    Put16(p + 15, 0xF000);            // reserved 1111, program_info_length 0
    uint8_t* es = p + 17;
    auto stream = [&es](uint8_t type, uint16_t pid) {
        es[0] = type;                 // stream_type
        Put16(es + 1, 0xE000 | pid);  // reserved 111, elementary_PID
        Put16(es + 3, 0xF000);        // reserved 1111, ES_info_length 0
        es += 5;
    };
    stream(videoStreamType, kVideoPid);
    stream(audioStreamType, kAudioPid);
    if (withSummary) stream(kSummaryStreamType, kSummaryPid);
    // `es` now stands just behind the last entry, where the CRC goes: 22 bytes covered and the CRC
    // at p[27], or 27 bytes and p[32] with the summary.
    const size_t covered = static_cast<size_t>(es - (p + 5));
    Put32(es, crc32Mpeg(crc, p + 5, covered));  // CRC_32
}

void BuildPcr(double seconds, uint8_t* p) {
    std::memset(p, 0xFF, kPacketSize);
    // Base and extension come from separate products, so a time just under a
    // whole 90 kHz tick truncates both ways and gives extension 299.
    const uint64_t base = static_cast<uint64_t>(To90kHz(seconds)) & 0x1FFFFFFFFull;
    // The 27 MHz ticks left over after whole 90 kHz ticks of 300 each: 1/1024 s is 26367 ticks, 87
    // times 300 and 267 over, so the extension is 267.
    const int64_t extension = static_cast<int64_t>(seconds * 27000000.0) % 300;
    const uint32_t ext = static_cast<uint32_t>(extension) & 0x1FF;
    p[0] = kSyncByte;
    p[1] = kPcrPid >> 8;    // payload_unit_start_indicator 0, PID 12..8
    p[2] = kPcrPid & 0xFF;  // PID 7..0
    p[3] = 0x20;            // adaptation_field_control 10, continuity_counter 0
    // The field fills the packet behind its own length byte. Flags and PCR take 7 of the 183
    // bytes; the other 176 stay 0xFF as stuffing.
    p[4] = 183;             // adaptation_field_length
    p[5] = 0x10;            // PCR_flag
    p[6] = static_cast<uint8_t>(base >> 25);  // program_clock_reference_base 32..25
    p[7] = static_cast<uint8_t>(base >> 17);
    p[8] = static_cast<uint8_t>(base >> 9);
    p[9] = static_cast<uint8_t>(base >> 1);
    // The lowest base bit, six reserved ones and the top extension bit share this byte: base 87
    // and extension 267 give 0xFF here and 0x0B next.
    p[10] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | (ext >> 8));  // base 0, reserved, ext 8
    p[11] = static_cast<uint8_t>(ext);  // program_clock_reference_extension 7..0
}

namespace {
void PutLittle(uint8_t* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t CountField(uint64_t count) {
    return count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(count);
}
}  // namespace

void BuildSummary(double duration, uint64_t videoFrames, uint64_t audioFrames, uint8_t* p) {
    // Zeros here, not 0xFF: bytes 4 to 7 and everything from byte 29 on keep this fill.
    std::memset(p, 0x00, kPacketSize);
    p[0] = kSyncByte;
    p[1] = 0x40 | (kSummaryPid >> 8);  // payload_unit_start_indicator 1, PID 12..8
    p[2] = kSummaryPid & 0xFF;         // PID 7..0
    p[3] = 0x10;                       // payload only, continuity_counter 0
    std::memset(p + 8, 0x99, 4);       // marker
    p[12] = 0x01;
    uint64_t bits = 0;
    static_assert(sizeof bits == sizeof duration, "IEEE 754 double");
    std::memcpy(&bits, &duration, sizeof bits);
    PutLittle(p + 13, bits, 8);
    PutLittle(p + 21, CountField(videoFrames), 4);
    PutLittle(p + 25, CountField(audioFrames), 4);
}

// Continuity is counted per PID, so PAT and PMT each need a counter of their own, whichever is
// sent more often.
void ProgramTables::NextPat(uint8_t* packet) { BuildPat(crcTable, NextContinuity(patCc), packet); }

void ProgramTables::NextPmt(int videoCodec, int audioCodec, bool withSummary, uint8_t* packet) {
    BuildPmt(crcTable, NextContinuity(pmtCc), VideoStreamType(videoCodec),
             AudioStreamType(audioCodec), withSummary, packet);
}

void ProgramTables::Summary(double videoSpan, double audioSpan, uint64_t videoFrames,
                            uint64_t audioFrames, uint8_t* packet) {
    // Kept for StreamDuration(), which returns 0 until the first summary is built.
    streamDuration = videoSpan >= audioSpan ? videoSpan : audioSpan;
    BuildSummary(streamDuration, videoFrames, audioFrames, packet);
}

}  // namespace ts188

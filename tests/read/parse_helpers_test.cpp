// The pure parsers on byte arrays: PAT, PMT, PES header and the ADTS skip;
// the stream table that PMTs fill.
#include <gtest/gtest.h>

#include <initializer_list>

#include "read/parse_pat.h"
#include "read/parse_pes_header.h"
#include "read/parse_pmt.h"
#include "read/stream_table.h"
#include "support/test_support.h"
#include "support/ts_builder.h"

using namespace tsbuild;
using ts188::ByteSpan;

namespace {

// Drops the 4-byte packet header and the pointer field, so packet byte n is section byte n - 5.
// The tests below patch bytes by packet offset.
ByteSpan SectionOf(const Bytes& packet) { return ByteSpan(packet).subspan(5); }

// `length`, `timed` and `time` are compared only when `ok` is true. A header can be ok yet not
// timed: another stream id or a missing start code gives length 9 and no time.
struct PesCase {
    const char* name;
    Bytes pes;
    bool ok;
    uint32_t length;
    bool timed;
    double time;
};

}  // namespace

// Length 14 is the 9 fixed bytes plus a 5-byte pts. Times count in steps of 1/45000 s: the 33-bit
// pts loses its lowest bit, so 90000 and 90001 both become 45000, which is 1.0 s, and the largest
// pts still fits 32 bits as 0xFFFFFFFF.
TEST(ParsePesHeader, LengthsAndTimes) {
    // The third ADTS byte tells the two apart: 0x4C is 01 0011 00, AAC-LC with sampling index 3
    // (48 kHz), and 0x50 is 01 0100 00, index 4 (44.1 kHz). Only the first is skipped, adding its
    // 7 bytes to the length: 14 + 7 = 21.
    const Bytes adts48 = ts188test::Hex("FF F1 4C 80 32 1F FC");
    const Bytes adts44 = ts188test::Hex("FF F1 50 80 32 1F FC");
    const PesCase cases[] = {
        {"pts 90000 is one second", Concat({PesHeader(0xE0, 90000), Filler(8)}), true, 14, true,
         1.0},
        {"lowest pts bit dropped", Concat({PesHeader(0xE0, 90001), Filler(8)}), true, 14, true,
         1.0},
        {"two ticks are one step", Concat({PesHeader(0xE0, 90002), Filler(8)}), true, 14, true,
         45001 / 45000.0},
        {"33-bit pts", Concat({PesHeader(0xE0, 0x1FFFFFFFFull), Filler(8)}), true, 14, true,
         0xFFFFFFFFu / 45000.0},
        {"no pts gives 0.0", Concat({PesHeader(0xE0, std::nullopt), Filler(8)}), true, 9, true,
         0.0},
        {"other stream id", Concat({PesHeader(0xE1, 90000), Filler(8)}), true, 9, false, 0.0},
        {"no start code", Concat({Bytes{0x00, 0x00, 0x02, 0xE0}, Filler(10)}), true, 9, false, 0.0},
        {"48 kHz AAC-LC ADTS header goes with it", Concat({PesHeader(0xC0, 90000), adts48}), true,
         21, true, 1.0},
        {"44.1 kHz ADTS stays", Concat({PesHeader(0xC0, 90000), adts44}), true, 14, true, 1.0},
        {"video never skips ADTS", Concat({PesHeader(0xE0, 90000), adts48}), true, 14, true, 1.0},
        {"ADTS test needs three bytes", Concat({PesHeader(0xC0, 90000), Bytes{0xFF, 0xF1}}), true,
         14, true, 1.0},
        // The skip may run past the bytes given; the header itself is whole.
        {"ADTS header cut by the packet end",
         Concat({PesHeader(0xC0, 90000), Bytes{0xFF, 0xF1, 0x4C}}), true, 21, true, 1.0},
        {"header data length past the end",
         [] {
             // 14 header bytes and 2 of filler make 16; byte 8 is the header data length, which
             // counts what follows the 9 fixed bytes.
             Bytes p = Concat({PesHeader(0xE0, 90000), Filler(2)});
             p[8] = 40;  // 9 + 40 > 16 bytes
             return p;
         }(),
         false, 0, false, 0.0},
        {"pts cut off", Bytes{0x00, 0x00, 0x01, 0xE0, 0, 0, 0x81, 0x80, 0x05, 0x21, 0x00}, false, 0,
         false, 0.0},
        {"shorter than a start code", Bytes{0x00, 0x00, 0x01}, false, 0, false, 0.0},
        {"non-PES shorter than 9 bytes", Bytes{0x47, 0x47, 0x47, 0x47, 0x47}, false, 0, false, 0.0},
    };
    for (const PesCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ts188::PesHeader h = ts188::ParsePesHeader(c.pes);
        EXPECT_EQ(h.ok, c.ok);
        if (!h.ok) continue;
        EXPECT_EQ(h.length, c.length);
        EXPECT_EQ(h.timed, c.timed);
        // Compared exactly, without a tolerance, so Time() must give the same double as the
        // division written in the table.
        EXPECT_EQ(h.Time(), c.time);
    }
}

// The first program in loop order (before, the last one won).
TEST(ParsePat, FirstNonZeroProgramWins) {
    // Each pair is program number, then PID. Loop order decides, not the lowest number: in the
    // next check program 7 wins over the later program 1.
    EXPECT_EQ(ts188::ParsePat(SectionOf(PatPacket({{1, 0x0110}, {2, 0x0222}}))), 0x0110u);
    EXPECT_EQ(ts188::ParsePat(SectionOf(PatPacket({{0, 0x0010}, {7, 0x0222}, {1, 0x0110}}))),
              0x0222u);
    const auto program = ts188::ParsePatProgram(SectionOf(PatPacket({{0, 0x10}, {7, 0x222}})));
    ASSERT_TRUE(program);
    EXPECT_EQ(program->number, 7u);
    EXPECT_EQ(program->pmtPid, 0x0222u);
    EXPECT_EQ(ts188::ParsePat(SectionOf(PatPacket({{0, 0x0010}, {5, 0x0123}, {0, 0x0011}}))),
              0x0123u);
    // Number 0 marks the network PID rather than a program, so a table with nothing else has no
    // result.
    EXPECT_FALSE(ts188::ParsePat(SectionOf(PatPacket({{0, 0x0010}}))).has_value());
    EXPECT_FALSE(ts188::ParsePat(SectionOf(PatPacket({}))).has_value());  // section_length 9
}

TEST(ParsePat, SectionLengthPastThePacketIsPassedOver) {
    // Packet bytes 6 and 7 hold section_length, with its upper four bits in the low half of byte
    // 6. One program makes it 5 + 4 + 4 = 13 (0x0D).
    Bytes pat = PatPacket({{1, 0x0110}});
    pat[6] = 0xB0 | 0x0F;  // section_length 0xF0D
    EXPECT_FALSE(ts188::ParsePat(SectionOf(pat)).has_value());
    // Clears the upper length bits again, so that byte 7 alone sets the length in the two checks
    // that follow.
    pat[6] = 0xB0;
    pat[7] = 181;  // 3 + 181 bytes from byte 5 run 1 byte past the packet
    EXPECT_FALSE(ts188::ParsePat(SectionOf(pat)).has_value());
    pat[7] = 180;  // ends at the packet end: the program before the stuffing stands
    EXPECT_EQ(ts188::ParsePat(SectionOf(pat)), 0x0110u);
}

// Streams are stored in loop order with their type as read, 0xAA included. PID 0x1011 uses the top
// bit of the 13-bit field, so a narrower mask would show up here.
TEST(ParsePmt, StreamsAndPcrPid) {
    ts188::PmtSection s;
    ASSERT_TRUE(ts188::ParsePmt(
        SectionOf(PmtPacket(0x110, 0x100, {{0x1B, 0x1011}, {0x0F, 0x010F}, {0xAA, 0x0195}})), s));
    EXPECT_EQ(s.pcrPid, 0x100u);
    ASSERT_EQ(s.streamCount, 3u);
    EXPECT_EQ(s.streams[0].type, 0x1Bu);
    EXPECT_EQ(s.streams[0].pid, 0x1011u);
    EXPECT_EQ(s.streams[2].type, 0xAAu);
    EXPECT_EQ(s.streams[2].pid, 0x0195u);
}

// These lengths fail the whole parse. The smallest section_length is 9 fixed bytes after the
// length field plus 4 of CRC, 13, so 12 is just too short. Packet byte 16 is the low byte of
// program_info_length: 12 + 0x20 = 44 runs past the 26 bytes of this section.
TEST(ParsePmt, LengthsThatPointOutsideFail) {
    const Bytes good = PmtPacket(0x110, 0x100, {{0x1B, 0x1011}, {0x0F, 0x010F}});
    struct Case {
        const char* name;
        size_t at;
        uint8_t value;
    } cases[] = {
        {"section_length past the packet", 7, 0xFF},
        {"section_length below the fixed fields", 7, 12},
        {"program_info_length past the section", 16, 0x20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so only one byte differs from a section that parses.
        Bytes pmt = good;
        pmt[c.at] = c.value;
        ts188::PmtSection s;
        EXPECT_FALSE(ts188::ParsePmt(SectionOf(pmt), s));
    }
    ts188::PmtSection s;
    // 11 bytes are one short of the 12 that come before the stream loop.
    EXPECT_FALSE(ts188::ParsePmt(ByteSpan(good).subspan(5, 11), s));  // fixed part cut off
}

// Unlike the lengths above, a bad entry only ends the loop: ParsePmt still returns true and keeps
// the PCR PID. Entries start at section bytes 12, 17 and 22, and the CRC at 27. Shortening
// section_length from 28 to 25 leaves 12 loop bytes, two entries and a fragment of 2. With
// ES_info_length 4 the last entry would end at 31, past 27.
TEST(ParsePmt, StreamLoopKeepsTheEntriesBeforeABadOne) {
    const Bytes three = PmtPacket(0x110, 0x100, {{0x1B, 0x1011}, {0x0F, 0x010F}, {0xAA, 0x0195}});
    struct Case {
        const char* name;
        size_t at;
        uint8_t value;
        size_t streams;
    } cases[] = {
        {"a fragment of 2 bytes ends the loop", 7, 28 - 3, 2},
        {"the last ES_info_length runs into the CRC", 31, 4, 2},
        {"the first ES_info_length runs past the packet", 21, 0xFF, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes pmt = three;
        pmt[c.at] = c.value;
        ts188::PmtSection s;
        ASSERT_TRUE(ts188::ParsePmt(SectionOf(pmt), s));
        EXPECT_EQ(s.pcrPid, 0x100u);
        ASSERT_EQ(s.streamCount, c.streams);
        if (c.streams == 2) {
            EXPECT_EQ(s.streams[1].pid, 0x010Fu);
        }
    }
}

// The table is two parallel arrays with a shared count, and kNoStream marks a free slot. Two slots
// are enough to show what happens when the table is full.
TEST(MergeStreams, EachPairOnceInTheSlotItFirstTook) {
    uint32_t types[2] = {ts188::kNoStream, ts188::kNoStream};
    uint32_t pids[2] = {ts188::kNoStream, ts188::kNoStream};
    uint32_t count = 0;
    auto merge = [&](std::initializer_list<ts188::PmtStream> streams) {
        ts188::PmtSection s;
        // Relies on a new PmtSection starting with streamCount 0. Each call to `merge` stands for
        // one PMT, while the arrays and `count` carry over between calls.
        for (const ts188::PmtStream& stream : streams) s.streams[s.streamCount++] = stream;
        ts188::MergeStreams(s, types, pids, count);
    };
    // A pair repeated within one section takes a single slot too.
    merge({{0x1B, 0x1011}, {0x1B, 0x1011}});
    EXPECT_EQ(count, 1u);
    // The same PID with another type is another pair; the third pair finds
    // no slot, and a repeat of the first changes nothing.
    merge({{0x0F, 0x1011}, {0x03, 0x0102}, {0x1B, 0x1011}});
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(types[0], 0x1Bu);
    EXPECT_EQ(pids[0], 0x1011u);
    EXPECT_EQ(types[1], 0x0Fu);
    EXPECT_EQ(pids[1], 0x1011u);
}

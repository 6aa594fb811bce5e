/*
 * Builds single transport packets into local buffers and compares them with fixed hex: program
 * tables, clock packets and the summary packet. Table() supplies the lookup table that the CRC
 * check and both table builders need. The table layouts are first fixed whole, fill included; the
 * codec-pair test then looks at nothing but the four CRC bytes, which change when any stream type
 * in the section does.
 */
#include "mux/program_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mux/ts_packet.h"
#include "support/test_support.h"
#include "ts188.h"

using namespace ts188;
using ts188test::Hex;

namespace {

CrcTable Table() {
    CrcTable t;
    FillCrcTable(t);
    return t;
}

void ExpectFill(const uint8_t* p, size_t from, uint8_t value) {
    // ASSERT_EQ leaves just this helper at the first wrong byte, so a bad fill gives one message
    // and the calling test goes on.
    for (size_t i = from; i < kPacketSize; ++i) ASSERT_EQ(p[i], value) << "byte " << i;
}

}  // namespace

TEST(Crc32Mpeg, CheckValueOfDigits) {
    const CrcTable t = Table();
    const char* digits = "123456789";
    // Length 9 leaves out the terminating zero of the string.
    EXPECT_EQ(crc32Mpeg(t, reinterpret_cast<const uint8_t*>(digits), 9), 0x0376E6E7u);
}

TEST(ProgramTables, PatBytesAndCounterIndependence) {
    const CrcTable t = Table();
    uint8_t p[kPacketSize];
    BuildPat(t, 0, p);
    // Section length 0x0D is 13. With 4 header bytes, the pointer byte and the 3 bytes through the
    // length field, the section ends at 4+1+3+13 = 21, so the CRC sits at 17 to 20.
    const auto head = Hex("47 40 00 10 00 00 B0 0D 00 00 C1 00 00 00 01 E1 10 FF 49 59 C7");
    EXPECT_EQ(0, std::memcmp(p, head.data(), head.size()));
    ExpectFill(p, 21, 0xFF);
    BuildPat(t, 9, p);
    EXPECT_EQ(p[3], 0x19);
    EXPECT_EQ(0, std::memcmp(p + 17, head.data() + 17, 4));  // CRC does not cover the header
}

TEST(ProgramTables, PmtDefaultsWithAndWithoutSummary) {
    const CrcTable t = Table();
    uint8_t p[kPacketSize];
    BuildPmt(t, 0, 0x1B, 0x0F, false, p);
    auto plain = Hex(
        "47 41 10 10 00 02 B0 17 00 01 C1 00 00 E1 00 F0 00 1B F0 11 F0 00 0F E1 0F F0 00 39 6E "
        "FC 0B");
    EXPECT_EQ(0, std::memcmp(p, plain.data(), plain.size()));
    ExpectFill(p, 31, 0xFF);

    BuildPmt(t, 0, 0x1B, 0x0F, true, p);
    // The summary stream adds the five-byte entry AA E1 95 F0 00, so the section length grows from
    // 0x17 to 0x1C and the fill starts at 36 instead of 31.
    auto summary = Hex(
        "47 41 10 10 00 02 B0 1C 00 01 C1 00 00 E1 00 F0 00 1B F0 11 F0 00 0F E1 0F F0 00 AA E1 "
        "95 F0 00 7B D6 8F D6");
    EXPECT_EQ(0, std::memcmp(p, summary.data(), summary.size()));
    ExpectFill(p, 36, 0xFF);
}

TEST(ProgramTables, PmtCrcOfEveryCodecPair) {
    struct Case {
        int video, audio;
        const char* plain;
        const char* summary;
    };
    const Case cases[] = {
        {CODECTYPE_MPEG2, AUDIOCODECTYPE_MPEG, "E0 60 46 C5", "A9 52 76 63"},
        {CODECTYPE_MPEG2, AUDIOCODECTYPE_AAC, "81 7D C2 40", "B5 13 B9 75"},
        {CODECTYPE_H264, AUDIOCODECTYPE_MPEG, "58 73 78 8E", "67 97 40 C0"},
        {CODECTYPE_H264, AUDIOCODECTYPE_AAC, "39 6E FC 0B", "7B D6 8F D6"},
        {CODECTYPE_HEVC, AUDIOCODECTYPE_MPEG, "B0 45 76 DE", "A8 56 34 70"},
        {CODECTYPE_HEVC, AUDIOCODECTYPE_AAC, "D1 58 F2 5B", "B4 17 FB 66"},
    };
    const CrcTable t = Table();
    for (const Case& c : cases) {
        uint8_t p[kPacketSize];
        // Counter 3 is deliberate cover: the H.264/AAC row has the same CRC as the counter 0
        // packets above.
        BuildPmt(t, 3, VideoStreamType(c.video), AudioStreamType(c.audio), false, p);
        EXPECT_EQ(Hex(c.plain), ts188test::Bytes(p + 27, p + 31)) << c.video << "/" << c.audio;
        BuildPmt(t, 3, VideoStreamType(c.video), AudioStreamType(c.audio), true, p);
        EXPECT_EQ(Hex(c.summary), ts188test::Bytes(p + 32, p + 36)) << c.video << "/" << c.audio;
    }
}

TEST(ProgramTables, ClockPacketExamples) {
    double twoTwentyEight = 0.0;
    // Adding 0.03 step by step leaves a sum slightly below 2.28 s, so the clock is 205199 ticks
    // plus extension 299, not 205200.
    for (int i = 0; i < 76; ++i) twoTwentyEight += 0.03;
    struct Case {
        double seconds;
        const char* bytes6to11;
    };
    const Case cases[] = {
        {0.0, "00 00 00 00 7E 00"},
        {1.0, "00 00 AF C8 7E 00"},
        {10.5, "00 07 35 B4 7E 00"},
        {twoTwentyEight, "00 01 90 C7 FF 2B"},  // just under a whole tick: extension 299
    };
    for (const Case& c : cases) {
        uint8_t p[kPacketSize];
        BuildPcr(c.seconds, p);
        EXPECT_EQ(Hex("47 01 00 20 B7 10"), ts188test::Bytes(p, p + 6));
        // Bytes 6 to 9 hold the upper 32 bits of the 33-bit base, byte 10 its lowest bit: for 1.0
        // s, 0xAFC8 is 45000, doubled 90000.
        EXPECT_EQ(Hex(c.bytes6to11), ts188test::Bytes(p + 6, p + 12)) << c.seconds;
        ExpectFill(p, 12, 0xFF);  // 176 stuffing bytes
    }
}

TEST(ProgramTables, SummaryPacketLittleEndianPayload) {
    uint8_t p[kPacketSize];
    BuildSummary(10.0, 250, 469, p);
    EXPECT_EQ(Hex("47 41 95 10 00 00 00 00 99 99 99 99 01"), ts188test::Bytes(p, p + 13));
    // An eight-byte double (10.0), then two four-byte integers: 250 is FA, 469 is 0x1D5 and so D5
    // 01.
    EXPECT_EQ(Hex("00 00 00 00 00 00 24 40 FA 00 00 00 D5 01 00 00"),
              ts188test::Bytes(p + 13, p + 29));
    ExpectFill(p, 29, 0x00);
}

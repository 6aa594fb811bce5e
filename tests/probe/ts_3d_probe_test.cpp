// TsIs3D on hand-built files.
#include <gtest/gtest.h>

#include <functional>

#include "support/test_support.h"
#include "support/ts_builder.h"
#include "ts188.h"

namespace {

using namespace tsbuild;
using ts188test::TempDir;

// Both units carry a prefix NAL unit (type 14); the argument of PrefixNal is the flag that tells
// them apart. A clear flag makes the probe answer 1, a set one makes it answer 0 and stop.
Bytes Mvc(bool key = true) { return AccessUnit(key, 200, PrefixNal(false)); }
Bytes Svc() { return AccessUnit(true, 200, PrefixNal(true)); }
Bytes Plain(bool key = false) { return AccessUnit(key, 200); }
// One packet long, but its first byte is 0 where a packet has its sync byte 0x47.
const Bytes kNoSync(kPacket, 0x00);

// answer is what the probe leaves in the caller's variable, also when code is E_FAIL: a failing
// TsIs3D writes 0, whereas a failing TsIsInterleave leaves the variable alone.
struct ProbeCase {
    const char* name;
    std::function<void(TsBuilder&)> build;
    long code;
    int answer;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class Stereoscopic : public testing::TestWithParam<ProbeCase> {};

TEST_P(Stereoscopic, Answers) {
    const ProbeCase& c = GetParam();
    TsBuilder b;
    c.build(b);
    TempDir dir;
    const std::string path = dir.File("probe.ts");
    b.Write(path);
    // 7 is no answer of the probe, so a call that left the variable untouched would fail every
    // case.
    int result = 7;
    EXPECT_EQ(TsIs3D(path.c_str(), &result), c.code);
    EXPECT_EQ(result, c.answer);
}

// The data of a PES packet are searched when the next PES packet on the video PID begins; the end
// of the file does not trigger a search. That is why a case whose answer matters closes the
// deciding packet with one more Video call.
INSTANTIATE_TEST_SUITE_P(
    Cases, Stereoscopic,
    testing::Values(
        // Answered when the second PES begins: the broken packet after it is
        // never read.
        ProbeCase{"MultiviewAnsweredAtSecondPes",
                  [](TsBuilder& b) {
                      b.Group();
                      b.Video(Ticks(0), Mvc());
                      b.Video(Ticks(1), Plain());
                      b.Add(kNoSync);
                  },
                  0, 1},
        ProbeCase{"ScalableEndsTheScanWithZero",
                  [](TsBuilder& b) {
                      // The scalable unit is found when the second PES begins, and it settles the
                      // answer. Had the scan gone on, the start of the third PES would have led to
                      // a search of the MVC unit and the answer 1.
                      b.Group();
                      b.Video(Ticks(0), Svc());
                      b.Video(Ticks(1), Mvc());
                      b.Video(Ticks(2), Plain());
                      b.Add(kNoSync);
                  },
                  0, 0},
        ProbeCase{"PlainVideoReadToTheEnd",
                  [](TsBuilder& b) {
                      b.Group();
                      for (int i = 0; i < 4; ++i) b.Video(Ticks(i), Plain(i == 0));
                      b.Audio(4);
                  },
                  0, 0},
        // The short last packet is passed over (before, it failed the probe).
        ProbeCase{"ShortLastPacketWithoutAnswer",
                  [](TsBuilder& b) {
                      b.Group();
                      for (int i = 0; i < 3; ++i) b.Video(Ticks(i), Plain());
                      // The 100 extra bytes begin with a valid sync byte but are too few for a
                      // packet, so only their length sets them apart.
                      b.bytes.resize(b.bytes.size() + 100, 0x47);
                  },
                  0, 0},
        // A lost sync byte is searched for again: the MVC access units after
        // it still answer.
        ProbeCase{"LostSyncBeforeTheAnswer",
                  [](TsBuilder& b) {
                      b.Group();
                      b.Video(Ticks(0), Plain());
                      // Video returns a packet number, which times kPacket gives the offset of
                      // that packet's sync byte; the next line overwrites it.
                      const size_t bad = b.Video(Ticks(1), Plain());
                      b.bytes[bad * kPacket] = 0x00;
                      b.Video(Ticks(2), Mvc());
                      // This second MVC unit is here to close the first one, which is searched at
                      // this start.
                      b.Video(Ticks(3), Mvc());
                  },
                  0, 1},
        ProbeCase{"NoPacketAtAll",
                  [](TsBuilder& b) { b.bytes.assign(500, 0x00); },
                  E_FAIL, 0},
        ProbeCase{"SinglePesIsNeverSearched",
                  [](TsBuilder& b) {
                      // No second PES begins, so the prefix unit stays unsearched and the call
                      // succeeds with 0.
                      b.Group();
                      b.Video(Ticks(0), Mvc());
                  },
                  0, 0},
        ProbeCase{"PrefixOnlyInTheLastPes",
                  [](TsBuilder& b) {
                      b.Group();
                      b.Video(Ticks(0), Plain());
                      b.Video(Ticks(1), Plain());
                      // The two plain units before it are searched without result; this one would
                      // answer 1 if the end of the file closed it.
                      b.Video(Ticks(2), Mvc());
                  },
                  0, 0},
        ProbeCase{"StartCodeFourBytesBeforeTheEnd",
                  [](TsBuilder& b) {
                      b.Group();
                      // The last four bytes of the data are a start code and its header, and the
                      // search leaves that header untested. Each PES is also searched alone: were
                      // the next access unit joined on, the zero of its start code would read as a
                      // clear flag and give 1.
                      b.Video(Ticks(0), Concat({Plain(), {0x00, 0x00, 0x01, 0x6E}}));
                      b.Video(Ticks(1), Plain());
                      b.Video(Ticks(2), Plain());
                  },
                  0, 0},
        ProbeCase{"StartCodeFourBytesBeforeTheEndThenNextPes",
                  [](TsBuilder& b) {
                      b.Group();
                      b.Video(Ticks(0), Concat({Plain(), {0x00, 0x00, 0x01, 0x6E}}));
                      // An unanswered PES does not end the scan: this one is searched when the
                      // third begins and gives 1.
                      b.Video(Ticks(1), Mvc());
                      b.Video(Ticks(2), Plain());
                  },
                  0, 1},
        ProbeCase{"HeaderByteEndsTheData",
                  [](TsBuilder& b) {
                      b.Group();
                      // With the four-byte start code the header 6E is recognised as type 14, but
                      // no byte follows to hold the flag, so the search ends without an answer.
                      b.Video(Ticks(0), Concat({Plain(), {0x00, 0x00, 0x00, 0x01, 0x6E}}));
                      b.Video(Ticks(1), Plain());
                      b.Video(Ticks(2), Plain());
                  },
                  0, 0},
        ProbeCase{"Mpeg2VideoIsNotSearched",
                  [](TsBuilder& b) {
                      // The access units are the ones that give 1 under stream type 0x1B, so only
                      // the type in the map can cause the 0.
                      b.Group({{0x02, kVideoPid}, {0x0F, kAudioPid}});
                      for (int i = 0; i < 3; ++i) b.Video(Ticks(i), Mvc());
                  },
                  0, 0},
        ProbeCase{"HevcIsNotSearched",
                  [](TsBuilder& b) {
                      b.Group({{0x24, kVideoPid}, {0x0F, kAudioPid}});
                      for (int i = 0; i < 3; ++i) b.Video(Ticks(i), Mvc());
                  },
                  0, 0},
        // The video PID is dispatched before the PCR PID.
        ProbeCase{"PcrPidIsTheVideoPid",
                  [](TsBuilder& b) {
                      b.Group(DefaultStreams(), kVideoPid);
                      b.Video(Ticks(0), Mvc());
                      // This clock packet falls inside the first PES. If the PID were handled as
                      // PCR only, the video on it would be lost and the answer would be 0.
                      b.Pcr(kVideoPid);
                      b.Video(Ticks(1), Plain());
                  },
                  0, 1},
        // Neither the adaptation field nor the PES header (with stuffing that
        // looks like a scalable prefix unit) is gathered.
        ProbeCase{
            "AdaptationFieldAndPesHeaderLeftOut",
            [](TsBuilder& b) {
                b.Group();
                // C0 after the header 6E has the flag set, so gathering either copy would answer 0
                // before the real MVC unit is reached.
                const Bytes lookalike = {0x00, 0x00, 0x01, 0x6E, 0xC0, 0x00};
                // The leading 0 is the flags byte of the adaptation field: no optional part is
                // present, and the lookalike counts as stuffing.
                Bytes field = {0x00};
                field.insert(field.end(), lookalike.begin(), lookalike.end());
                b.Pes(kVideoPid, Concat({PesHeader(0xE0, Ticks(0), lookalike), Mvc()}), field);
                b.Video(Ticks(1), Plain());
            },
            0, 1},
        // Clock-only packets on the video PID (adaptation_field_control 2)
        // and a reserved control 0 carry no payload: the prefix-unit lookalike
        // in them is not gathered.
        ProbeCase{"PacketsWithoutPayloadAddNothing",
                  [](TsBuilder& b) {
                      b.Group(DefaultStreams(), kVideoPid);
                      // Here the flag byte is 40, a clear flag, so a gathered copy would turn the
                      // expected 0 into 1.
                      const Bytes lookalike = {0x00, 0x00, 0x01, 0x6E, 0x40, 0x00};
                      Bytes field = Concat({{0x10, 0, 0, 0, 0, 0, 0}, lookalike});
                      // 4 header bytes, 1 length byte and 183 field bytes make 188, which leaves
                      // no room for payload.
                      field.resize(183, 0xFF);
                      b.Video(Ticks(0), Plain());
                      b.Packet(kVideoPid, false, {}, field);
                      Bytes reserved = Packet(kVideoPid, false, Concat({lookalike, Filler(178)}));
                      // Clears the two adaptation_field_control bits (0x30). The 6 + 178 = 184
                      // bytes after the header stay in place, though the packet no longer declares
                      // a payload.
                      reserved[3] &= 0xCF;
                      b.Add(reserved);
                      b.Video(Ticks(1), Plain());
                      b.Video(Ticks(2), Plain());
                  },
                  0, 0},
        // The pointer_field follows the adaptation field, as in the reader.
        ProbeCase{"TablesBehindAnAdaptationField",
                  [](TsBuilder& b) {
                      // A parser that took the byte right after the packet header for the
                      // pointer_field would misread both tables, not learn the video PID and
                      // answer 0.
                      b.Add(WithAdaptationField(PatPacket(), 100));
                      b.Add(WithAdaptationField(PmtPacket(kPmtPid, kPcrPid, DefaultStreams()), 60));
                      b.Video(Ticks(0), Mvc());
                      b.Video(Ticks(1), Plain());
                  },
                  0, 1},
        ProbeCase{"EmptyFile", [](TsBuilder&) {}, 0, 0},
        // The tail of a PES packet that began before the file did.
        ProbeCase{"VideoBeforeTheFirstPesStartIsIgnored",
                  [](TsBuilder& b) {
                      b.Group();
                      // The payload fills the packet with 5 + 179 = 184 bytes but has no unit
                      // start. Its prefix unit has the flag set, so gathering it would give 0.
                      b.Packet(kVideoPid, false,
                               Concat({{0x00, 0x00, 0x01, 0x6E, 0xC0}, Bytes(179, 0x22)}));
                      b.Video(Ticks(0), Mvc());
                      b.Video(Ticks(1), Plain());
                  },
                  0, 1},
        ProbeCase{"PesLargerThanTheBufferSearchedAsFarAsItHolds",
                  [](TsBuilder& b) {
                      b.Group();
                      // The prefix unit stands at the front, so it is kept even though the rest of
                      // the 3,700,000 bytes overflows the buffer. Overflow neither fails the probe
                      // nor discards what was gathered.
                      b.Video(Ticks(0), Concat({Mvc(), AccessUnit(false, 3700000)}));
                      b.Video(Ticks(1), Plain());
                  },
                  0, 1},
        ProbeCase{"PrefixBeyondTheBuffer",
                  [](TsBuilder& b) {
                      b.Group();
                      // Same sizes in the opposite order: the prefix unit now comes after the part
                      // that was kept, and the search can't see it.
                      b.Video(Ticks(0), Concat({AccessUnit(false, 3700000), Mvc()}));
                      b.Video(Ticks(1), Plain());
                      b.Video(Ticks(2), Plain());
                  },
                  0, 0},
        // Two slots: a third stream finds none.
        ProbeCase{"VideoAsThirdStreamFindsNoSlot",
                  [](TsBuilder& b) {
                      // The slots go by order in the map, whatever the type: audio and the private
                      // stream take both, and the video PID is not followed.
                      b.Group({{0x0F, kAudioPid}, {0x06, 0x0195}, {0x1B, kVideoPid}});
                      b.Video(Ticks(0), Mvc());
                      b.Video(Ticks(1), Plain());
                  },
                  0, 0},
        ProbeCase{"MuxerTablesWithSummaryStream",
                  [](TsBuilder& b) {
                      // The same three streams with video first: now the private stream is the one
                      // without a slot, which costs no answer.
                      b.Group({{0x1B, kVideoPid}, {0x0F, kAudioPid}, {0x06, 0x0195}});
                      b.Audio(0);
                      b.Video(Ticks(0), Mvc());
                      b.Audio(1);
                      b.Video(Ticks(1), Mvc(false));
                      b.Add(SummaryPacket(1.0, 2, 2));
                  },
                  0, 1}),
    [](const testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

TEST(Stereoscopic, MissingFileFailsWithAnswerZero) {
    int result = 7;
    EXPECT_EQ(TsIs3D("/nonexistent/probe.ts", &result), E_FAIL);
    EXPECT_EQ(result, 0);
    // Set again, so that the 0 checked below must come from the second call and not remain from
    // the first.
    result = 7;
    EXPECT_EQ(TsIs3D(nullptr, &result), E_FAIL);
    EXPECT_EQ(result, 0);
}

}  // namespace

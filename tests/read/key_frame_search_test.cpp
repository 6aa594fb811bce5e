// The key frame search over a PES's elementary stream bytes fed in pieces,
// as the scan feeds it packet by packet: every way of cutting a short stream
// into two or three feeds gives the answer of the stream taken whole.
#include "read/key_frame_search.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/test_support.h"
#include "support/ts_builder.h"

namespace ts188 {
void PrintTo(KeySearch s, std::ostream* os) {
    *os << (s == KeySearch::kKey ? "key" : s == KeySearch::kNotKey ? "not key" : "undecided");
}
}  // namespace ts188

using namespace tsbuild;
using ts188::KeyFrameSearch;
using ts188::KeySearch;
using ts188test::Hex;

namespace {

constexpr uint32_t kH264 = 0x1B, kH265 = 0x24, kMpeg2 = 0x02;

// Feeds `data` cut at the given positions (ascending); the state after the
// last feed.
KeySearch Search(uint32_t type, const Bytes& data, std::initializer_list<size_t> cuts) {
    KeyFrameSearch search;
    search.Begin(type);
    size_t from = 0;
    for (size_t cut : cuts) {
        search.Feed(ts188::ByteSpan(data.data() + from, cut - from));
        from = cut;
    }
    const KeySearch state = search.Feed(ts188::ByteSpan(data.data() + from, data.size() - from));
    EXPECT_EQ(search.State(), state);
    EXPECT_EQ(search.Settle(), state == KeySearch::kKey ? 1 : 0);
    return state;
}

struct SplitCase {
    const char* name;
    uint32_t type;
    Bytes data;
    KeySearch expected;
};

// Whole, then every single cut, then (for short streams) every pair of cuts.
void ExpectEverySplit(const SplitCase& c) {
    SCOPED_TRACE(c.name);
    const size_t n = c.data.size();
    ASSERT_EQ(Search(c.type, c.data, {}), c.expected);
    for (size_t a = 0; a <= n; ++a) {
        ASSERT_EQ(Search(c.type, c.data, {a}), c.expected) << "cut at " << a;
    }
    if (n > 80) return;
    for (size_t a = 0; a <= n; ++a) {
        for (size_t b = a; b <= n; ++b) {
            ASSERT_EQ(Search(c.type, c.data, {a, b}), c.expected) << "cuts at " << a << ", " << b;
        }
    }
}

const Bytes kAud = Hex("00 00 00 01 09 10");
const Bytes kSps = Hex("00 00 00 01 67 42 C0 0D D9 01 41 FB 01 10");
const Bytes kPps = Hex("00 00 00 01 68 CB 81 12 C8");
const Bytes kIdr = Hex("00 00 01 65 88 84 21");
const Bytes kNonIdr = Hex("00 00 00 01 41 9A 02");

// An SEI NAL unit of the given (already escaped) message bytes and the rbsp
// trailing bits.
Bytes Sei(const Bytes& messages) { return Concat({Hex("00 00 01 06"), messages, Hex("80")}); }

TEST(KeyFrameSearch, H264AnySplitGivesTheWholeAnswer) {
    const SplitCase cases[] = {
        {"delimiter, SPS, PPS, IDR", kH264, Concat({kAud, kSps, kPps, kIdr}), KeySearch::kKey},
        {"delimiter, non-IDR", kH264, Concat({kAud, kNonIdr}), KeySearch::kNotKey},
        {"four-byte start code, IDR", kH264, Concat({Filler(3), Hex("00 00 00 01 25 B8")}),
         KeySearch::kKey},
        {"extra zeros before the start code", kH264, Concat({Filler(3), Hex("00 00 00 00 01 65")}),
         KeySearch::kKey},
        {"non-IDR before IDR", kH264, Concat({kNonIdr, kIdr}), KeySearch::kNotKey},
        {"user data SEI, then IDR", kH264, Concat({kAud, Sei(Concat({Hex("05 10"), Filler(16)})), kIdr}),
         KeySearch::kKey},
        {"user data SEI, then non-IDR", kH264,
         Concat({kAud, Sei(Concat({Hex("05 10"), Filler(16)})), kNonIdr}), KeySearch::kNotKey},
        {"recovery point, then non-IDR", kH264, Concat({kAud, Sei(Hex("06 02 84 10")), kNonIdr}),
         KeySearch::kKey},
        {"recovery point, then IDR", kH264, Concat({Sei(Hex("06 02 84 10")), kIdr}),
         KeySearch::kKey},
        // The second message of one SEI NAL unit is found past the first's payload.
        {"timing, then recovery point, then non-IDR", kH264,
         Concat({Sei(Hex("01 03 11 22 33 06 01 90")), kNonIdr}), KeySearch::kKey},
        // 0xFF extends the type: 255 + 6 is no recovery point.
        {"payloadType 261, then non-IDR", kH264, Concat({Sei(Hex("FF 06 01 55")), kNonIdr}),
         KeySearch::kNotKey},
        // A payload byte 06 is no message type.
        {"06 inside a payload", kH264, Concat({Sei(Hex("05 03 06 06 06")), kNonIdr}),
         KeySearch::kNotKey},
        // payloadSize counts the unescaped bytes: the payload 00 00 06 is
        // written 00 00 03 06; counted raw, its 06 would read as the next type.
        {"escaped payload, then non-IDR", kH264, Concat({Sei(Hex("05 03 00 00 03 06 04 01 AA")), kNonIdr}),
         KeySearch::kNotKey},
        // ... and a recovery point after an escaped payload is found.
        {"escaped payload, then recovery point", kH264,
         Concat({Sei(Hex("05 04 00 00 03 00 07 06 01 90")), kNonIdr}), KeySearch::kKey},
        // A size that overruns the NAL unit: the next start code still ends it.
        {"SEI size past its NAL unit, then IDR", kH264, Concat({Sei(Hex("05 FF FF 20 21")), kIdr}),
         KeySearch::kKey},
        // Only what comes before the first slice counts.
        {"non-IDR, then recovery point", kH264, Concat({kNonIdr, Sei(Hex("06 02 84 10"))}),
         KeySearch::kNotKey},
        {"parameter sets only", kH264, Concat({kAud, kSps, kPps}), KeySearch::kUndecided},
        {"start code without header byte", kH264, Concat({Filler(4), Hex("00 00 01")}),
         KeySearch::kUndecided},
        {"empty", kH264, Bytes{}, KeySearch::kUndecided},
    };
    for (const SplitCase& c : cases) ExpectEverySplit(c);
}

TEST(KeyFrameSearch, Mpeg2AnySplitGivesTheWholeAnswer) {
    const Bytes sequence = Hex("00 00 01 B3 14 00 F0 23 FF FF E0 20 00 00 01 B5 14 8A 00 01 00 00");
    const Bytes gop = Hex("00 00 01 B8 00 08 00 40");
    const SplitCase cases[] = {
        {"sequence, GOP, I picture", kMpeg2, Concat({sequence, gop, Hex("00 00 01 00 00 0F FF F8")}),
         KeySearch::kKey},
        {"P picture", kMpeg2, Concat({Filler(3), Hex("00 00 01 00 00 50 FF F8")}),
         KeySearch::kNotKey},
        {"B picture", kMpeg2, Hex("00 00 01 00 00 18"), KeySearch::kNotKey},
        {"picture header cut before its type", kMpeg2, Hex("00 00 01 00 00"), KeySearch::kUndecided},
        {"no picture", kMpeg2, Concat({sequence, gop}), KeySearch::kUndecided},
    };
    for (const SplitCase& c : cases) ExpectEverySplit(c);
}

// nal_unit_type in bits 6..1 of the first header byte: IRAP (16..23) key,
// the other VCL types (0..15) not, anything else searches on to the slice.
TEST(KeyFrameSearch, H265NalUnitTypes) {
    for (int type = 0; type < 64; ++type) {
        SCOPED_TRACE("nal_unit_type " + std::to_string(type));
        const Bytes nal = {0x00, 0x00, 0x01, static_cast<uint8_t>(type << 1), 0x01};
        const KeySearch alone = type >= 16 && type <= 23 ? KeySearch::kKey
                                : type < 16              ? KeySearch::kNotKey
                                                         : KeySearch::kUndecided;
        EXPECT_EQ(Search(kH265, Concat({nal, Filler(8)}), {}), alone);
        // With a layer id whose top bit sits in the first byte: same type.
        Bytes layered = nal;
        layered[3] |= 0x01;
        EXPECT_EQ(Search(kH265, Concat({layered, Filler(8)}), {}), alone);
        // Followed by a TRAIL_R slice: only the non-VCL types leave it to the slice.
        const Bytes trail = Hex("00 00 01 02 01 AF");
        const KeySearch then =
            alone == KeySearch::kUndecided ? KeySearch::kNotKey : alone;
        EXPECT_EQ(Search(kH265, Concat({nal, Filler(8), trail}), {}), then);
    }
}

TEST(KeyFrameSearch, H265AnySplitGivesTheWholeAnswer) {
    const Bytes vps = Hex("00 00 00 01 40 01 0C 01 FF FF");
    const Bytes sps = Hex("00 00 00 01 42 01 01 01 60");
    const Bytes pps = Hex("00 00 00 01 44 01 C1 72");
    const Bytes aud = Hex("00 00 00 01 46 01 50");
    const Bytes prefixSei = Hex("00 00 01 4E 01 06 01 90 80");  // recovery point
    const SplitCase cases[] = {
        {"delimiter, VPS, SPS, PPS, IDR_W_RADL", kH265,
         Concat({aud, vps, sps, pps, Hex("00 00 01 26 01 AF")}), KeySearch::kKey},
        {"CRA", kH265, Concat({aud, Hex("00 00 01 2A 01 AF")}), KeySearch::kKey},
        {"BLA_W_LP", kH265, Concat({aud, Hex("00 00 01 20 01 AF")}), KeySearch::kKey},
        {"TRAIL_R", kH265, Concat({aud, Hex("00 00 01 02 01 AF")}), KeySearch::kNotKey},
        // The SEI rule is H.264's: in H.265 the slice decides.
        {"recovery point SEI, then TRAIL_R", kH265, Concat({aud, prefixSei, Hex("00 00 01 02 01 AF")}),
         KeySearch::kNotKey},
        {"parameter sets only", kH265, Concat({vps, sps, pps}), KeySearch::kUndecided},
    };
    for (const SplitCase& c : cases) ExpectEverySplit(c);
}

// x264 writes a user data SEI of about 700 bytes (its version and options)
// before the first IDR slice, so the slice begins in the PES's fifth packet.
TEST(KeyFrameSearch, LongSeiBeforeTheSlice) {
    Bytes payload = Filler(800);
    payload[100] = 0x00;  // an escaped 00 00 01 inside the text: 00 00 03 01
    payload[101] = 0x00;
    payload[102] = 0x03;
    payload[103] = 0x01;
    // 799 unescaped bytes: 255 + 255 + 255 + 34
    const Bytes sei = Sei(Concat({Hex("05 FF FF FF 22"), payload}));
    for (bool idr : {true, false}) {
        for (bool recovery : {false, true}) {
            const Bytes es = Concat({kAud, sei, recovery ? Sei(Hex("06 01 90")) : Bytes{},
                                     idr ? kIdr : kNonIdr, Filler(20)});
            const SplitCase c{idr ? (recovery ? "recovery point, IDR" : "IDR")
                                  : (recovery ? "recovery point, non-IDR" : "non-IDR"),
                              kH264, es, idr || recovery ? KeySearch::kKey : KeySearch::kNotKey};
            ExpectEverySplit(c);
            // As the scan feeds it: 184-byte packet payloads, the first after
            // a 14-byte PES header.
            KeyFrameSearch search;
            search.Begin(kH264);
            size_t at = 0, feeds = 0;
            for (size_t room = 170; at < es.size(); room = 184) {
                const size_t take = std::min(room, es.size() - at);
                ++feeds;
                if (search.Feed(ts188::ByteSpan(es.data() + at, take)) != KeySearch::kUndecided)
                    break;
                at += take;
            }
            EXPECT_EQ(search.State(), c.expected);
            EXPECT_EQ(feeds, 5u);
        }
    }
}

TEST(KeyFrameSearch, DecidedSearchIgnoresLaterBytesAndBeginStartsAfresh) {
    KeyFrameSearch search;
    search.Begin(kH264);
    EXPECT_EQ(search.Feed(kNonIdr), KeySearch::kNotKey);
    EXPECT_EQ(search.Feed(kIdr), KeySearch::kNotKey);
    EXPECT_EQ(search.Settle(), 0);
    // A new PES: nothing of the previous one carries over, not even zeros.
    search.Begin(kH264);
    EXPECT_EQ(search.Feed(Hex("AA BB 00 00")), KeySearch::kUndecided);
    search.Begin(kH264);
    EXPECT_EQ(search.Feed(Hex("01 65")), KeySearch::kUndecided);
    EXPECT_EQ(search.Feed(kIdr), KeySearch::kKey);
    EXPECT_EQ(search.Settle(), 1);
    // A stream type without key frames is decided before its first byte.
    search.Begin(0x0F);
    EXPECT_EQ(search.State(), KeySearch::kNotKey);
    EXPECT_EQ(search.Feed(kIdr), KeySearch::kNotKey);
    EXPECT_EQ(search.Settle(), 0);
}

}  // namespace

// Key-frame detection on the elementary stream bytes of a PES start packet,
// taken whole (the search over several packets: key_frame_search_test.cpp).
#include "read/key_frame_detect.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "support/ts_builder.h"

using namespace tsbuild;
using ts188test::Hex;

namespace {
// `key` is the exact return value expected of DetectKeyFrame, 1 or 0; `name` is printed when a
// case fails.
struct KeyCase {
    const char* name;
    Bytes data;
    int32_t key;
};
}  // namespace

// The low five bits of the byte after the start code give the NAL unit type, so 0x65 and 0x25 are
// both type 5 (IDR) despite different upper bits, while 0x41 and 0x01 are type 1. Type 1 ends the
// search, which is why an IDR after it no longer counts.
TEST(DetectKeyFrame, H264FirstSliceDecides) {
    const Bytes aud = Hex("00 00 00 01 09 10");
    const Bytes sps = Hex("00 00 00 01 67 42 C0 0D D9 01 41 FB 01 10");
    const Bytes pps = Hex("00 00 00 01 68 CB 81 12 C8");
    const Bytes sei = Concat({Hex("00 00 01 06 05 20"), Filler(40)});
    const KeyCase cases[] = {
        {"delimiter, SPS, PPS, IDR", Concat({aud, sps, pps, Hex("00 00 01 65 88 84"), Filler(30)}),
         1},
        {"IDR with a four-byte start code", Concat({aud, Hex("00 00 00 01 25 B8"), Filler(9)}), 1},
        {"non-IDR slice", Concat({aud, Hex("00 00 00 01 41 9A"), Filler(30)}), 0},
        {"non-IDR before IDR", Concat({Hex("00 00 01 01 9A"), Hex("00 00 01 05 88")}), 0},
        {"only SEI: slice in the next packet", Concat({aud, sps, pps, sei}), 0},
        {"three-byte start code with exactly 4 bytes left", Concat({Filler(5), Hex("00 00 01 65")}),
         1},
        {"four-byte start code needs 5 bytes left", Concat({Filler(5), Hex("00 00 00 01")}), 0},
        {"four-byte start code with 5 bytes left", Concat({Filler(5), Hex("00 00 00 01 65")}), 1},
        {"nothing", Filler(100), 0},
        {"too short", Hex("00 00 01"), 0},
        {"empty", Bytes{}, 0},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A packet that settles nothing must give 0 as well, so "no slice yet" and "not a key
        // frame" look the same to the caller here.
        EXPECT_EQ(ts188::DetectKeyFrame(0x1B, c.data), c.key);
    }
}

TEST(DetectKeyFrame, Mpeg2PictureCodingTypeOfTheFirstPicture) {
    // Sequence header and extension, start codes B3 and B5. Neither is a picture, so the search
    // has to pass over both to reach start code 00.
    const Bytes sequence = Hex("00 00 01 B3 14 00 F0 23 FF FF E0 20 00 00 01 B5 14 8A 00 01 00 00");
    const Bytes gop = Hex("00 00 01 B8 00 08 00 40");
    // picture_coding_type in bits 5..3 of the second byte after the start code
    const Bytes iPicture = Hex("00 00 01 00 00 0F FF F8");
    // 0x50 is 01 010 000: the top two bits still belong to the temporal reference, and the middle
    // three give 2, a P picture. In the same way 0x0F gives 1 (I) and 0x18 gives 3 (B).
    const Bytes pPicture = Hex("00 00 01 00 00 50 FF F8");
    const Bytes bPicture = Hex("00 00 01 00 00 18 FF F8");
    const KeyCase cases[] = {
        {"sequence, GOP, I picture", Concat({sequence, gop, iPicture, Filler(20)}), 1},
        {"P picture", Concat({pPicture, Filler(20)}), 0},
        {"B picture", Concat({bPicture, Filler(20)}), 0},
        {"no picture header", Concat({sequence, gop, Filler(50)}), 0},
        {"picture header cut before its type", Concat({Filler(10), Hex("00 00 01 00 00")}), 0},
        {"type byte is the last byte", Concat({Filler(10), Hex("00 00 01 00 00 0F")}), 1},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ts188::DetectKeyFrame(0x02, c.data), c.key);
    }
    // As H.265 the picture start code's 00 reads as a TRAIL_N NAL header: no key.
    EXPECT_EQ(ts188::DetectKeyFrame(0x24, Concat({iPicture})), 0);
    // No detection for other stream types.
    EXPECT_EQ(ts188::DetectKeyFrame(0x01, Concat({iPicture})), 0);
    // Under type 0x1B these four bytes would be an IDR slice and give 1.
    EXPECT_EQ(ts188::DetectKeyFrame(0x03, Hex("00 00 01 65")), 0);
}

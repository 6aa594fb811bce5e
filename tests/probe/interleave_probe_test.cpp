// TsIsInterleave on files without summary (indexed before the probe looks)
// and on files of our own muxer.
#include <gtest/gtest.h>

#include <vector>

#include "probe/interleave_probe_fixture.h"
#include "support/test_support.h"
#include "support/ts_builder.h"
#include "ts188.h"

namespace {

using namespace tsbuild;
using namespace interleavetest;
using ts188test::TempDir;

struct InterleaveCase {
    const char* name;
    std::vector<uint64_t> pts;
    long code;
    int result;  // 7: untouched
};

void PrintTo(const InterleaveCase& c, std::ostream* os) { *os << c.name; }

class Interleave : public testing::TestWithParam<InterleaveCase> {};

TEST_P(Interleave, PairsOfTheFirstTwentyEntries) {
    const InterleaveCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.File("probe.ts");
    VideoWithTimes(c.pts).Write(path);
    int result = 7;
    EXPECT_EQ(TsIsInterleave(path.c_str(), &result), c.code);
    EXPECT_EQ(result, c.result);
}

std::vector<uint64_t> Changed(std::vector<uint64_t> pts, size_t at, uint64_t value) {
    pts[at] = value;
    return pts;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Interleave,
    testing::Values(InterleaveCase{"EqualPairs", Paired(20), 0, 1},
                    InterleaveCase{"DistinctTimes", Distinct(20), 0, 0},
                    // Only entries 0 to 19 count.
                    InterleaveCase{"LaterEntriesPlayNoPart", Changed(Paired(22), 21, 1), 0, 1},
                    InterleaveCase{"LastPairDiffers", Changed(Paired(20), 19, 2), 0, 0},
                    // Pairs never overlap: 1 and 2 equal, 0 and 1 not.
                    InterleaveCase{"OverlappingPairsDontCount",
                                   {90000,  93600,  93600,  97200,  97200,  100800, 100800,
                                    104400, 104400, 108000, 108000, 111600, 111600, 115200,
                                    115200, 118800, 118800, 122400, 122400, 126000},
                                   0,
                                   0},
                    // The index drops the lowest bit of the PTS.
                    InterleaveCase{"PtsDifferingInTheLowestBit", Changed(Paired(20), 1, 90001), 0,
                                   1},
                    InterleaveCase{"NineteenSamples", Paired(19), E_FAIL, 7}),
    [](const testing::TestParamInfo<InterleaveCase>& info) {
        return std::string(info.param.name);
    });

TEST(Interleave, FilesThatCantBeProbed) {
    TempDir dir;
    // Neither H.265 video nor a short last packet stands in the way any more
    // (the reader indexes both); a file in which no packet is found does.
    const std::string ragged = dir.File("ragged.ts");
    WriteFile(ragged, Bytes(1000, 0x00));
    for (const char* path : {ragged.c_str(), "/nonexistent/probe.ts",
                             static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(path ? path : "null");
        int result = 7;
        EXPECT_EQ(TsIsInterleave(path, &result), E_FAIL);
        EXPECT_EQ(result, 7);
    }
}

// Our own muxer, with its summary: two views written with one time each.
TEST(Interleave, RecordingsOfOurMuxer) {
    for (const bool paired : {true, false}) {
        SCOPED_TRACE(paired ? "paired" : "one frame per time");
        TempDir dir;
        const std::string path = dir.File("rec.ts");
        void* mux = nullptr;
        ASSERT_EQ(
            TsCreate(path.c_str(), nullptr, nullptr, nullptr, nullptr, &mux, nullptr, nullptr, 0),
            0);
        ASSERT_EQ(TsSetUserPrivate(mux), 0);
        for (int i = 0; i < 30; ++i) {
            Bytes au = AccessUnit(i % 2 == 0, 300);
            const double time = (paired ? i / 2 : i) * 0.04;
            ASSERT_EQ(TsWriteVideo(mux, time, au.data(), static_cast<unsigned long>(au.size()),
                                   i == 0, 0.0),
                      0);
        }
        ASSERT_EQ(TsDestroy(mux), 0);
        int result = 7;
        EXPECT_EQ(TsIsInterleave(path.c_str(), &result), 0);
        EXPECT_EQ(result, paired ? 1 : 0);
    }
}

}  // namespace

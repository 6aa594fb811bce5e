// TsIsInterleave on files with a summary: the reader's scan runs on its own
// thread while the probe waits for the entries it compares.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "probe/interleave_probe_fixture.h"
#include "support/test_support.h"
#include "support/ts_builder.h"
#include "ts188.h"

namespace {

using namespace tsbuild;
using namespace interleavetest;
using ts188test::TempDir;

// Megabytes of other packets before the video, so that the background scan
// is still far from the first video entry when the probe starts to look.
std::string WithSummary(const TempDir& dir, const char* name, const std::vector<uint64_t>& pts,
                        uint32_t summaryCount) {
    TsBuilder b;
    b.Group();
    for (int i = 0; i < 40000; ++i) b.Null();
    for (size_t i = 0; i < pts.size(); ++i) b.Video(pts[i], AccessUnit(i == 0, 60));
    b.Add(SummaryPacket(1.0, summaryCount, 0));
    const std::string path = dir.File(name);
    b.Write(path);
    return path;
}

TEST(InterleaveWithSummary, WaitsForTheEntriesItCompares) {
    TempDir dir;
    const std::string paired = WithSummary(dir, "paired.ts", Paired(20), 20);
    const std::string distinct = WithSummary(dir, "distinct.ts", Distinct(20), 20);
    int result = 7;
    EXPECT_EQ(TsIsInterleave(paired.c_str(), &result), 0);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(TsIsInterleave(distinct.c_str(), &result), 0);
    EXPECT_EQ(result, 0);
}

TEST(InterleaveWithSummary, ScanEndingBeforeTwentyEntriesFails) {
    TempDir dir;
    // The summary promises more than the file holds.
    const std::string path = WithSummary(dir, "short.ts", Paired(19), 40);
    int result = 7;
    EXPECT_EQ(TsIsInterleave(path.c_str(), &result), E_FAIL);
    EXPECT_EQ(result, 7);
    // And a summary count below 20 fails whatever the file holds.
    const std::string few = WithSummary(dir, "few.ts", Paired(20), 19);
    EXPECT_EQ(TsIsInterleave(few.c_str(), &result), E_FAIL);
    EXPECT_EQ(result, 7);
}

TEST(InterleaveWithSummary, CallsOnSeveralThreads) {
    TempDir dir;
    const std::string path = WithSummary(dir, "paired.ts", Paired(24), 24);
    std::vector<std::thread> threads;
    std::vector<int> results(4, 7);
    std::vector<long> codes(4, 1);
    for (size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&, t] { codes[t] = TsIsInterleave(path.c_str(), &results[t]); });
    for (auto& t : threads) t.join();
    for (size_t t = 0; t < results.size(); ++t) {
        EXPECT_EQ(codes[t], 0);
        EXPECT_EQ(results[t], 1);
    }
}

}  // namespace

#include "edit/index_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using ts188::CeilingSearch;
using ts188::FloorSearch;
using ts188::TsIndexEntry;

std::vector<TsIndexEntry> Times(std::initializer_list<double> times) {
    std::vector<TsIndexEntry> entries;
    int64_t offset = 0;
    for (double t : times) entries.push_back({t, offset += 188, 0});
    return entries;
}

struct SearchCase {
    double time;
    size_t floor;
    size_t ceiling;
};

TEST(IndexSearch, FloorAndCeilingOfATimeOrderedIndex) {
    const auto entries = Times({1.0, 2.0, 3.0, 3.0, 3.0, 5.0, 8.0});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const SearchCase cases[] = {
        {0.5, 0, 0},  // before the first entry
        {1.0, 0, 0},  // equal to the first
        {1.5, 0, 1},  // between
        {2.0, 1, 1},  // equal
        {4.0, 4, 5},  // after a run of equal times
        {8.0, 6, 6},  // equal to the last
        {9.0, 6, 6},  // after the last
        {nan, 0, 0},  // compares with nothing
        {-std::numeric_limits<double>::infinity(), 0, 0},
        {std::numeric_limits<double>::infinity(), 6, 6},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.time);
        EXPECT_EQ(FloorSearch(entries, c.time), c.floor);
        EXPECT_EQ(CeilingSearch(entries, c.time), c.ceiling);
    }
}

TEST(IndexSearch, EqualTimesGiveTheEntryTheMidpointsReachFirst) {
    // Seven entries: the first midpoint is entry 3, inside the run.
    const auto entries = Times({1.0, 3.0, 3.0, 3.0, 3.0, 3.0, 4.0});
    EXPECT_EQ(FloorSearch(entries, 3.0), 3u);
    EXPECT_EQ(CeilingSearch(entries, 3.0), 3u);
}

TEST(IndexSearch, SingleEntry) {
    const auto entries = Times({2.0});
    for (double t : {1.0, 2.0, 3.0}) {
        EXPECT_EQ(FloorSearch(entries, t), 0u);
        EXPECT_EQ(CeilingSearch(entries, t), 0u);
    }
}

}  // namespace

/*
 * Checks the searches that turn a time into an entry number, on small hand-made indexes whose
 * results can be counted by eye. The floor, ceiling and end searches must stay within the index,
 * even for times outside it or a time that is not a number. Times builds the sorted indexes and
 * Reordered those in decoding order, where a search for an interval's end has to look past entries
 * presented later.
 */
#include "edit/index_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using ts188::CeilingSearch;
using ts188::EndSearch;
using ts188::FloorSearch;
using ts188::TimesFallBack;
using ts188::TsIndexEntry;

std::vector<TsIndexEntry> Times(std::initializer_list<double> times) {
    std::vector<TsIndexEntry> entries;
    int64_t offset = 0;
    // The offset is advanced before it is stored, so the first entry lies at 188 and each later
    // one a packet further on.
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
    // A time of 3.0 is left out because several entries match it. Past a run, floor gives the
    // run's last entry: 4.0 gives 4, and ceiling gives 5.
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
    // The midpoint of 0 and 6 is 3, an exact match, so both searches must stop there; a search for
    // the run's edges would give 1 or 5.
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

// Frame times in decoding order: I0 P3 B1 B2 P6 B4 B5 ... over `frames`.
std::vector<TsIndexEntry> Reordered(int frames) {
    // Whole groups of three follow the first entry, so 60 frames give 58 entries with times 0 to
    // 57.
    std::vector<TsIndexEntry> entries = Times({0.0});
    for (int p = 3; p < frames; p += 3)
        for (int f : {p, p - 2, p - 1}) entries.push_back({f * 1.0, 0, 0});
    return entries;
}

TEST(IndexSearch, EndSearchTakesEveryEntryBelowTheTime) {
    const auto sorted = Times({1.0, 2.0, 3.0, 3.0, 5.0});
    const auto reordered = Reordered(60);  // 0 3 1 2 6 4 5 9 7 8 ...
    struct EndCase {
        const char* name;
        // Held by reference, so the vectors must outlive the table.
        const std::vector<TsIndexEntry>& entries;
        double time;
        size_t end;
    } cases[] = {
        {"sorted, equal to an entry", sorted, 2.0, 1},
        {"sorted, a run of equal times: its first", sorted, 3.0, 2},
        {"sorted, between", sorted, 4.0, 4},
        {"sorted, before all", sorted, 0.5, 0},
        {"sorted, after all: the last", sorted, 9.0, 4},
        {"sorted, not a number", sorted, std::numeric_limits<double>::quiet_NaN(), 0},
        {"reordered, at a P frame", reordered, 3.0, 4},
        {"reordered, at a B frame", reordered, 4.0, 4},
        {"reordered, after a B frame", reordered, 4.5, 6},
        {"reordered, late in the index", reordered, 40.0, 40},
        {"reordered, after all: the last", reordered, 100.0, reordered.size() - 1},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The end is exclusive: for 4.5 the last earlier time is 4 at index 5, giving 6. Past all
        // times it is the last index, not the size.
        EXPECT_EQ(EndSearch(c.entries, c.time), c.end);
    }
}

TEST(IndexSearch, TimesFallBackBeyondReordering) {
    EXPECT_FALSE(TimesFallBack(Times({})));
    EXPECT_FALSE(TimesFallBack(Times({1.0, 1.0, 2.0, 3.0})));
    EXPECT_FALSE(TimesFallBack(Reordered(90)));
    std::vector<TsIndexEntry> joined;
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < 40; ++i) joined.push_back({i * 0.04, 0, 0});
    EXPECT_TRUE(TimesFallBack(joined));
    // A drop below the entry just outside the window, and one just inside.
    std::vector<TsIndexEntry> late;
    for (size_t i = 0; i < 40; ++i) late.push_back({static_cast<double>(i), 0, 0});
    auto inside = late, outside = late;
    // Times equal indexes here, so this value ties with the entry kReorderWindow places back.
    inside[30].time = 30.0 - ts188::kReorderWindow;  // above all outside the window
    // This falls below the entry one place further back, which exists only while the window is at
    // most 29.
    outside[30].time = 30.0 - ts188::kReorderWindow - 1.5;
    EXPECT_FALSE(TimesFallBack(inside));
    EXPECT_TRUE(TimesFallBack(outside));
}

}  // namespace

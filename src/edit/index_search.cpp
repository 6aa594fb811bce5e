#include "edit/index_search.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ts188 {

namespace {

struct Bounds {
    bool exact;
    size_t at;  // the equal entry when exact
    size_t lo;  // else the loop's last bounds, lo == hi + 1
    size_t hi;
};

// One walk for both searches. `hi` never wraps: a step below entry 0 ends
// the search at 0 instead.
Bounds Search(IndexEntries entries, double time) {
    size_t lo = 0;
    size_t hi = entries.size() - 1;
    while (lo <= hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const double at = entries[mid].time;
        if (time == at) return {true, mid, 0, 0};
        if (time > at) {
            lo = mid + 1;
        } else {
            // Smaller, or not comparable at all.
            if (mid == 0) return {true, 0, 0, 0};
            hi = mid - 1;
        }
    }
    return {false, 0, lo, hi};
}

}  // namespace

size_t FloorSearch(IndexEntries entries, double time) {
    const Bounds b = Search(entries, time);
    return b.exact ? b.at : b.hi;
}

size_t CeilingSearch(IndexEntries entries, double time) {
    const Bounds b = Search(entries, time);
    if (b.exact) return b.at;
    return b.lo == entries.size() ? entries.size() - 1 : b.lo;
}

bool TimesFallBack(IndexEntries entries) { return FirstFallBack(entries).has_value(); }

std::optional<FallBack> FirstFallBack(IndexEntries entries) {
    double latest = 0.0;  // the largest time more than the window back
    double peak = entries.empty() ? 0.0 : entries[0].time;  // the largest before entry i
    for (size_t i = 1; i < entries.size(); ++i) {
        if (i > kReorderWindow) {
            const double back = entries[i - kReorderWindow - 1].time;
            if (i == kReorderWindow + 1 || back > latest) latest = back;
            if (entries[i].time < latest) return FallBack{i, peak};
        }
        peak = std::max(peak, entries[i].time);
    }
    return std::nullopt;
}

size_t EndSearch(IndexEntries entries, double time) {
    const size_t n = entries.size();
    // No entry more than the window after one at or after `time` lies below
    // it: the search back starts there.
    const size_t ceiling = CeilingSearch(entries, time);
    size_t from = n - 1;
    if (entries[ceiling].time >= time) from = std::min(n - 1, ceiling + kReorderWindow);
    for (size_t i = from + 1; i-- > 0;) {
        if (entries[i].time < time) return std::min(n - 1, i + 1);
    }
    return 0;
}

bool AnyInside(IndexEntries entries, size_t end, double from, double to) {
    if (entries.empty()) return false;
    const size_t last = std::min(end, entries.size() - 1);
    const size_t first = last > kReorderWindow + 1 ? last - kReorderWindow - 1 : 0;
    for (size_t i = first; i <= last; ++i) {
        // A start that compares with nothing (NaN) starts before every entry.
        if (!(entries[i].time < from) && entries[i].time < to) return true;
    }
    return false;
}

std::optional<size_t> StartKeyFrame(IndexEntries entries, double time) {
    if (entries.empty()) return std::nullopt;
    // Past the last entry in file order that is presented at or before
    // `time`, no entry qualifies; from there back to the first key frame
    // that does.
    const double above = std::nextafter(time, std::numeric_limits<double>::infinity());
    for (size_t i = EndSearch(entries, above) + 1; i-- > 0;) {
        if (entries[i].key != 0 && entries[i].time <= time) return i;
    }
    return std::nullopt;
}

}  // namespace ts188

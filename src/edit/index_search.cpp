#include "edit/index_search.h"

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

}  // namespace ts188

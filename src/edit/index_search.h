// Binary searches of a time-ordered index for the entries around a time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "read/ts_index_entry.h"

namespace ts188 {

using IndexEntries = std::span<const TsIndexEntry>;

// Both need a non-empty index. A time that compares with nothing (NaN) gives
// entry 0 in both.

// An entry whose time equals `time`, else the last one with an earlier time,
// else entry 0.
size_t FloorSearch(IndexEntries entries, double time);

// An entry whose time equals `time`, else the first one with a later time,
// else the last entry.
size_t CeilingSearch(IndexEntries entries, double time);

// How far back in file order a presentation time may lie below the times
// before it: entries this many places back or more never have a later time
// (a decoder holds at most 16 frames for reordering).
constexpr size_t kReorderWindow = 16;

// True when some entry's time lies below the time of an entry more than
// kReorderWindow places before it: the times jump back (a concatenation, a
// restarted clock), which reordering alone can't explain.
bool TimesFallBack(IndexEntries entries);

// Where the times first fall back so: the entry whose time lies below, and
// the largest time before it.
struct FallBack {
    size_t entry;
    double from;
};
std::optional<FallBack> FirstFallBack(IndexEntries entries);

// The entry just after the last one, in file order, whose time is below
// `time`, so that every entry before it with a time below `time` lies before
// it, frames that reordering moved behind later ones included; the last
// entry when that would be past the end, entry 0 when no time is below.
// Exact for an index in which the times don't fall back.
size_t EndSearch(IndexEntries entries, double time);

// Whether some entry's time lies in [from, to); `end` is EndSearch(entries,
// to). Exact for an index in which the times don't fall back: every such
// entry lies at most kReorderWindow places before `end`'s entry or later.
bool AnyInside(IndexEntries entries, size_t end, double from, double to);

// The latest key frame in file order whose own time is at or before `time`,
// whatever the times of the entries around it: a key frame presented after
// `time` (an open GOP's I or CRA picture, whose leading pictures follow it
// with earlier times) is passed over for an earlier one. None when no key
// frame qualifies or the index is empty. Exact for an index in which the
// times don't fall back.
std::optional<size_t> StartKeyFrame(IndexEntries entries, double time);

}  // namespace ts188

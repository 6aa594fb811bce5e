/*
 * Fills the walker's block from the file and finds the sync byte where packets begin. Run
 * alternates Refill and Search: Search leaves in from_ the place to go on, and Run lowers it by
 * the bytes Refill drops from the front. The first confirmed packet fixes stride_, and later
 * searches test that stride alone.
 */
#include "read/stream_walker.h"

#include "platform/file_io.h"
#include "read/parse_pat.h"

namespace ts188 {

bool StreamWalker::Refill(size_t keep, size_t& end, int64_t& base) {
    if (keep > 0) {
        std::memmove(block_, block_ + keep, end - keep);
        end -= keep;
        base += static_cast<int64_t>(keep);
    }
    const size_t want = blockBytes_ - end;
    size_t got = 0;
    // Short reads are continued until one returns 0, so false means end of file or a read error,
    // which AtError tells apart.
    while (got < want) {
        const size_t n = ReadUnlocked(block_ + end + got, want - got, file_);
        if (n == 0) break;
        got += n;
    }
    end += got;
    return got == want;
}

StreamWalker::Found StreamWalker::Confirm(size_t at, uint32_t stride, size_t end,
                                          bool atEof) const {
    // For stride 188 and a candidate at 10, bytes 198 and 386 must both be 0x47.
    for (size_t next = at + stride; next <= at + 2 * size_t{stride}; next += stride) {
        if (next >= end) return atEof ? Found::kYes : Found::kNeedMore;
        if (block_[next] != 0x47) return Found::kNo;
    }
    return Found::kYes;
}

StreamWalker::Found StreamWalker::Search(size_t end, bool atEof, size_t& at) {
    while (from_ < end) {
        const void* hit = std::memchr(block_ + from_, 0x47, end - from_);
        if (!hit) break;
        const size_t candidate = static_cast<size_t>(static_cast<const uint8_t*>(hit) - block_);
        Found found = Found::kNo;
        if (stride_ != 0) {
            found = Confirm(candidate, stride_, end, atEof);
        } else {
            // The first packet also tells the stride: plain packets first.
            found = Confirm(candidate, kStride, end, atEof);
            if (found == Found::kYes) {
                stride_ = kStride;
            } else if (found == Found::kNo) {
                // Tried only once 188 is refuted; an undecided 188 waits for more bytes, so the
                // block's end cannot choose the stride.
                found = Confirm(candidate, kPrefixedStride, end, atEof);
                if (found == Found::kYes) stride_ = kPrefixedStride;
            }
        }
        if (found == Found::kYes) {
            at = candidate;
            return found;
        }
        if (found == Found::kNeedMore) {
            // Not one past it: the same candidate is tested again after the refill.
            from_ = candidate;
            return found;
        }
        from_ = candidate + 1;
    }
    from_ = end;
    return Found::kNeedMore;
}

void StreamWalker::TakePat(ByteSpan section) {
    if (const auto pid = ParsePat(section)) pmtPid_ = *pid;
}

bool StreamWalker::AtError() const { return std::ferror(file_) != 0; }

}  // namespace ts188

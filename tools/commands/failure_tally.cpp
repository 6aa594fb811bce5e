/*
 * Keeps pairs of kind and count behind one lock, searched from the front so that the order of
 * first occurrence is kept.
 */
#include "failure_tally.h"

namespace ts188cli {

void FailureTally::Note(const std::string& kind) {
    GuardedHold hold(lock_);
    for (auto& k : kinds_) {
        if (k.first == kind) {
            ++k.second;
            return;
        }
    }
    kinds_.emplace_back(kind, 1);
}

uint64_t FailureTally::total() const {
    GuardedHold hold(lock_);
    uint64_t n = 0;
    for (const auto& k : kinds_) n += k.second;
    return n;
}

std::vector<std::pair<std::string, uint64_t>> FailureTally::Kinds() const {
    GuardedHold hold(lock_);
    // The copy is made under the lock, so callers can walk it during later Note calls.
    return kinds_;
}

}  // namespace ts188cli

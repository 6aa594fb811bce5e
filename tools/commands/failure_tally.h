// Failures that don't end a run (an HLS write, an upload), counted by kind
// so that a run reports each kind once, with how often it happened, instead
// of a line per occurrence.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/base/guarded_lock.h"

namespace ts188cli {

class FailureTally {
  public:
    void Note(const std::string& kind);
    uint64_t total() const;
    // The kinds in the order they first happened, with their counts.
    std::vector<std::pair<std::string, uint64_t>> Kinds() const;

  private:
    mutable GuardedLock lock_;
    std::vector<std::pair<std::string, uint64_t>> kinds_ TS188CLI_GUARDED_BY(lock_);  // a handful at most
};

}  // namespace ts188cli

// The presentation times of one indexed stream: PTS counted on across the
// 33-bit wrap, and the smallest and largest time seen.
#pragma once

#include <algorithm>
#include <cstdint>

namespace ts188 {

class PtsTimeline {
  public:
    static constexpr double kTicksPerSecond = 45000.0;  // the PTS less its lowest bit

    // The time in seconds of the next PTS in file order (`ticks` at 45 kHz).
    // A drop of more than half the range is the wrap: the count goes on. The
    // first value is the PTS as it stands.
    double Take(uint32_t ticks) {
        if (seen_) {
            const int64_t step = int64_t{ticks} - int64_t{last_};
            if (step < -kHalf) {
                epoch_ += kRange;
            } else if (step > kHalf && epoch_ > 0) {
                epoch_ -= kRange;  // a late one from before the wrap (B-frames)
            }
        }
        last_ = ticks;
        const int64_t t = epoch_ + ticks;
        min_ = seen_ ? std::min(min_, t) : t;
        max_ = seen_ ? std::max(max_, t) : t;
        seen_ = true;
        return Seconds(t);
    }
    // The wraps counted so far, in ticks (0 while the times have not wrapped).
    int64_t Epoch() const { return epoch_; }
    // Largest minus smallest time; 0 before the first.
    double Span() const { return seen_ ? Seconds(max_) - Seconds(min_) : 0.0; }

  private:
    static constexpr int64_t kRange = int64_t{1} << 32;
    static constexpr int64_t kHalf = kRange / 2;
    static double Seconds(int64_t ticks) { return static_cast<double>(ticks) / kTicksPerSecond; }

    bool seen_ = false;
    uint32_t last_ = 0;
    int64_t epoch_ = 0;
    int64_t min_ = 0;
    int64_t max_ = 0;
};

}  // namespace ts188

#include "feed_pacer.h"

#include <limits>

namespace ts188cli {

FeedPacer::FeedPacer(Mode mode, int streams, double window)
    : mode_(mode),
      window_(window),
      streams_(streams),
      position_(new std::atomic<double>[streams]),
      finished_(new std::atomic<bool>[streams]),
      need_(new std::atomic<double>[streams]) {
    for (int s = 0; s < streams; ++s) {
        position_[s] = 0.0;
        finished_[s] = false;
        need_[s] = std::numeric_limits<double>::infinity();
    }
    start_ = std::chrono::steady_clock::now();
}

void FeedPacer::Start() {
    GuardedHold hold(lock_);
    start_ = std::chrono::steady_clock::now();
}

bool FeedPacer::MayGo(int s, double t) const { return Reached(s, t - window_); }

bool FeedPacer::Reached(int s, double t) const {
    for (int u = 0; u < streams_; ++u) {
        if (u != s && !finished_[u] && position_[u] < t) return false;
    }
    return true;
}

// Called after a position changed. A stream that had to wait is woken only
// once the others have caught up with it completely, so the streams take
// turns in runs of the whole window instead of a wake-up per frame. A waiter
// stores its need before it re-checks the positions, so with sequentially
// consistent atomics either it sees the new position or this sees its need.
void FeedPacer::Notify() {
    double lowest = std::numeric_limits<double>::infinity();
    for (int u = 0; u < streams_; ++u) {
        if (!finished_[u] && position_[u] < lowest) lowest = position_[u];
    }
    for (int u = 0; u < streams_; ++u) {
        if (need_[u] <= lowest) {
            GuardedHold hold(lock_);
            changed_.NotifyAll();
            return;
        }
    }
}

bool FeedPacer::WaitTurn(int s, double t) {
    if (stopped_) return false;
    if (mode_ == Mode::kWallClock) {
        GuardedHold hold(lock_);
        const auto due = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(t));
        changed_.WaitUntil(lock_, due, [this] { return stopped_.load(); });
        return !stopped_;
    }
    // A stream that asks has written everything before t: tell the others.
    position_[s] = t;
    Notify();
    if (MayGo(s, t)) return !stopped_;
    GuardedHold hold(lock_);
    need_[s] = t;
    changed_.Wait(lock_, [&] { return stopped_ || Reached(s, t); });
    need_[s] = std::numeric_limits<double>::infinity();
    return !stopped_;
}

void FeedPacer::Finish(int s) {
    finished_[s] = true;
    GuardedHold hold(lock_);
    changed_.NotifyAll();
}

void FeedPacer::Stop() {
    stopped_ = true;
    GuardedHold hold(lock_);
    changed_.NotifyAll();
}

bool FeedPacer::stopped() const { return stopped_; }

double FeedPacer::Elapsed() const {
    GuardedHold hold(lock_);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

}  // namespace ts188cli

/*
 * Keeps several writer threads in step through one mutex and one condition variable. In fast mode
 * a stream that asks for its turn publishes its time, wakes the others and sleeps until no
 * unfinished stream lags too far behind; in wall clock mode it sleeps until its due time. Finish
 * and Stop change the shared flags and wake every sleeper to test again.
 */
#include "feed_pacer.h"

namespace ts188cli {

FeedPacer::FeedPacer(Mode mode, int streams, double window)
    : mode_(mode), window_(window), position_(streams, 0.0), finished_(streams, false) {
    start_ = std::chrono::steady_clock::now();
}

void FeedPacer::Start() {
    std::lock_guard<std::mutex> hold(lock_);
    start_ = std::chrono::steady_clock::now();
}

// The caller must hold lock_. With a window of 0.2, a frame at 1.0 waits while another stream
// stands at 0.7 and goes once that one reaches 0.9.
bool FeedPacer::MayGo(int s, double t) const {
    for (size_t u = 0; u < position_.size(); ++u) {
        if (static_cast<int>(u) != s && !finished_[u] && position_[u] < t - window_) return false;
    }
    return true;
}

bool FeedPacer::WaitTurn(int s, double t) {
    std::unique_lock<std::mutex> hold(lock_);
    if (stopped_) return false;
    if (mode_ == Mode::kWallClock) {
        const auto due = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(t));
        changed_.wait_until(hold, due, [this] { return stopped_; });
        return !stopped_;
    }
    // A stream that waits has written everything before t: tell the others.
    position_[s] = t;
    changed_.notify_all();
    changed_.wait(hold, [&] { return stopped_ || MayGo(s, t); });
    return !stopped_;
}

void FeedPacer::Finish(int s) {
    std::lock_guard<std::mutex> hold(lock_);
    finished_[s] = true;
    changed_.notify_all();
}

void FeedPacer::Stop() {
    std::lock_guard<std::mutex> hold(lock_);
    stopped_ = true;
    changed_.notify_all();
}

bool FeedPacer::stopped() const {
    std::lock_guard<std::mutex> hold(lock_);
    return stopped_;
}

double FeedPacer::Elapsed() const {
    std::lock_guard<std::mutex> hold(lock_);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

}  // namespace ts188cli

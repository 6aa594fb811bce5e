// Decides when each stream of a feed may hand in its next frame: paced by
// the wall clock (the frame at time t goes in t seconds after the start), or
// as fast as possible with the streams kept within a window of one another
// so that the output stays interleaved.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "tools/base/guarded_lock.h"

namespace ts188cli {

class FeedPacer {
  public:
    enum class Mode { kWallClock, kFast };

    // `window`: in kFast, how far (seconds of media) a stream may run ahead
    // of the slowest stream that still has frames.
    FeedPacer(Mode mode, int streams, double window = 0.2);

    // Fixes the start of the wall clock.
    void Start();

    // Blocks until stream `s` may write its frame at media time `t` (times
    // of one stream must not decrease). False once Stop() was called.
    bool WaitTurn(int s, double t);

    // Stream `s` has no more frames; nobody waits for it any longer.
    void Finish(int s);

    // Releases every waiter; later WaitTurn calls return false at once.
    void Stop();
    bool stopped() const;

    // Seconds of wall clock since Start().
    double Elapsed() const;

  private:
    bool MayGo(int s, double t) const;
    bool Reached(int s, double t) const;

    void Notify();

    const Mode mode_;
    const double window_;
    const int streams_;
    mutable GuardedLock lock_;
    GuardedWait changed_;
    // Read without the lock on the fast path: a stream that may go takes no
    // lock at all; only a stream that has to wait does, and the others
    // notify only while someone waits.
    std::unique_ptr<std::atomic<double>[]> position_;  // time each stream writes next
    std::unique_ptr<std::atomic<bool>[]> finished_;
    // Of a waiting stream: the time every other stream must reach before it
    // is woken (+inf when it does not wait).
    std::unique_ptr<std::atomic<double>[]> need_;
    std::atomic<bool> stopped_{false};
    std::chrono::steady_clock::time_point start_ TS188CLI_GUARDED_BY(lock_);
};

}  // namespace ts188cli

// Decides when each stream of a feed may hand in its next frame: paced by
// the wall clock (the frame at time t goes in t seconds after the start), or
// as fast as possible with the streams kept within a window of one another
// so that the output stays interleaved.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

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

    const Mode mode_;
    const double window_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<double> position_;  // time of the frame each stream writes next
    std::vector<bool> finished_;
    bool stopped_ = false;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace ts188cli

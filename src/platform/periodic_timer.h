// A periodic timer ticked by the process's clock service: the first call runs
// at once, then one call per period on the service's deadline schedule (late
// calls made up, a long stall reported as one call standing for several
// periods). Calls never overlap. Stop() waits for a running call and no call
// runs afterwards; it is harmless when not running.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/clock_service.h"

namespace ts188 {

class PeriodicTimer {
public:
    // Called with the number of periods the call stands for: 1, or more after
    // a stall longer than kResyncLag whose missed calls are not made up.
    using Callback = ClockService::Callback;

    PeriodicTimer() = default;
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;
    ~PeriodicTimer() { Stop(); }

    // Starts the timer; false when it is already running, the period is not
    // positive or the service's threads can't be had. Never throws. Must not
    // be called from inside the callback.
    bool Start(std::chrono::milliseconds period, Callback callback);

    // Stops the timer, waiting for a running call. Must not be called from
    // inside the callback.
    void Stop();

    bool Running() const { return running_; }

    // A timer that falls further behind than this gets one call for all the
    // periods missed instead of bursting through them.
    static constexpr std::chrono::milliseconds kResyncLag = ClockService::kResyncLag;

private:
    // Read by the service's workers while the timer is registered; written
    // only while it is not.
    Callback callback_;
    ClockService::TimerId id_ = 0;
    bool running_ = false;
};

}  // namespace ts188

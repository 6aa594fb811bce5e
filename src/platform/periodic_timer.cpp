#include "platform/periodic_timer.h"

#include <system_error>

namespace ts188 {

bool PeriodicTimer::Start(std::chrono::milliseconds period, Callback callback) {
    if (thread_.joinable() || !callback) return false;
    period_ = period;
    callback_ = std::move(callback);
    stopping_ = false;
    try {
        thread_ = std::thread(&PeriodicTimer::Run, this);
    } catch (const std::system_error&) {
        callback_ = nullptr;
        return false;
    }
    return true;
}

void PeriodicTimer::Stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    callback_ = nullptr;
}

// Calls are scheduled by deadline: each deadline is the previous one plus the
// period, not "now plus the period". A call that runs late is made up by the
// next one coming sooner, so over a long run the number of calls keeps pace
// with the wall clock (the muxer's clock reference counts calls). After a long
// stall (a suspended machine, a debugger) that lead would become a burst of
// catch-up calls; past kResyncLag the schedule restarts from the present.
void PeriodicTimer::Run() {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        callback_(1);
        lock.lock();
        deadline += period_;
        const auto now = Clock::now();
        if (now - deadline > kResyncLag) deadline = now;
        wake_.wait_until(lock, deadline, [this] { return stopping_; });
    }
}

}  // namespace ts188

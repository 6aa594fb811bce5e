// A periodic timer on a thread of its own: the first call runs at once, then
// one call per period. Calls never overlap (there is one thread). Stop() waits
// for a running call and joins the thread; it is harmless when not running.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace ts188 {

class PeriodicTimer {
public:
    // Called with the number of periods the call stands for: 1, or more after
    // a stall longer than kResyncLag whose missed calls are not made up.
    using Callback = std::function<void(uint32_t periods)>;

    PeriodicTimer() = default;
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;
    ~PeriodicTimer() { Stop(); }

    // Starts the timer; false when it is already running or no thread could
    // be created. Must not be called from inside the callback.
    bool Start(std::chrono::milliseconds period, Callback callback);

    // Stops the timer, waiting for a running call. Must not be called from
    // inside the callback.
    void Stop();

    bool Running() const { return thread_.joinable(); }

    // A timer that falls further behind than this resynchronises to the wall
    // clock instead of bursting through the missed calls.
    static constexpr std::chrono::milliseconds kResyncLag{1000};

private:
    void Run();

    std::chrono::milliseconds period_{0};
    Callback callback_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
};

}  // namespace ts188

/*
 * Registers one callback with the shared clock service and removes it again.
 */
#include "platform/periodic_timer.h"

#include <utility>

namespace ts188 {

bool PeriodicTimer::Start(std::chrono::milliseconds period, Callback callback) {
    if (running_ || !callback || period <= std::chrono::milliseconds::zero()) return false;
    callback_ = std::move(callback);
    if (!ClockService::Shared().Add(period, &callback_, &id_)) {
        callback_ = nullptr;
        return false;
    }
    running_ = true;
    return true;
}

void PeriodicTimer::Stop() {
    if (!running_) return;
    // Removal comes before callback_ is cleared, since the service holds its address and workers
    // may still read it.
    ClockService::Shared().Remove(id_);
    running_ = false;
    callback_ = nullptr;
}

}  // namespace ts188

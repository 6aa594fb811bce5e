/*
 * Runs one job at a time on thread_, which Join frees for another Start.
 */
#include "platform/background_thread.h"

namespace ts188 {

bool BackgroundThread::Start(std::function<void()> job) {
    // Assigning over a joinable std::thread would call std::terminate.
    if (thread_.joinable()) return false;
    try {
        thread_ = std::thread(std::move(job));
    } catch (...) {  // std::system_error, std::bad_alloc, or anything else
        return false;
    }
    return true;
}

void BackgroundThread::Join() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace ts188

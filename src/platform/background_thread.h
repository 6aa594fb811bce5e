// One thread that runs a single job and is joined by its owner. Starting
// never throws: a thread that can't be had is reported as false.
#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace ts188 {

class BackgroundThread {
  public:
    BackgroundThread() = default;
    BackgroundThread(const BackgroundThread&) = delete;
    BackgroundThread& operator=(const BackgroundThread&) = delete;
    ~BackgroundThread() { Join(); }

    bool Start(std::function<void()> job);
    // Waits for the job to return; nothing when no thread runs.
    void Join();
    bool Started() const { return thread_.joinable(); }

  private:
    std::thread thread_;
};

}  // namespace ts188

// Which lock guards what in the command's own classes, written so that
// clang checks it (-Wthread-safety); other compilers see nothing. The
// command includes nothing of the library's sources, hence its own names.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TS188CLI_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TS188CLI_THREAD_ATTRIBUTE(x)
#endif

#define TS188CLI_CAPABILITY(x) TS188CLI_THREAD_ATTRIBUTE(capability(x))
#define TS188CLI_SCOPED_CAPABILITY TS188CLI_THREAD_ATTRIBUTE(scoped_lockable)
#define TS188CLI_GUARDED_BY(x) TS188CLI_THREAD_ATTRIBUTE(guarded_by(x))
#define TS188CLI_REQUIRES(...) TS188CLI_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define TS188CLI_ACQUIRE(...) TS188CLI_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define TS188CLI_RELEASE(...) TS188CLI_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TS188CLI_EXCLUDES(...) TS188CLI_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))

namespace ts188cli {

// A std::mutex the analysis knows as a capability.
class TS188CLI_CAPABILITY("mutex") GuardedLock {
  public:
    void Lock() TS188CLI_ACQUIRE() { m_.lock(); }
    void Unlock() TS188CLI_RELEASE() { m_.unlock(); }

  private:
    friend class GuardedWait;
    std::mutex m_;
};

// Holds a lock for a scope; Unlock/Relock leave it for a stretch inside.
class TS188CLI_SCOPED_CAPABILITY GuardedHold {
  public:
    explicit GuardedHold(GuardedLock& lock) TS188CLI_ACQUIRE(lock) : lock_(lock) { lock_.Lock(); }
    ~GuardedHold() TS188CLI_RELEASE() {
        if (held_) lock_.Unlock();
    }
    GuardedHold(const GuardedHold&) = delete;
    GuardedHold& operator=(const GuardedHold&) = delete;
    void Unlock() TS188CLI_RELEASE() {
        lock_.Unlock();
        held_ = false;
    }
    void Relock() TS188CLI_ACQUIRE() {
        lock_.Lock();
        held_ = true;
    }

  private:
    GuardedLock& lock_;
    bool held_ = true;
};

// A condition to wait for under a GuardedLock the caller holds; the lock is
// held again on return. The predicates run under it: mark them
// TS188CLI_REQUIRES(lock) when they read guarded members.
class GuardedWait {
  public:
    void NotifyAll() { cv_.notify_all(); }
    void NotifyOne() { cv_.notify_one(); }
    template <typename Ready>
    void Wait(GuardedLock& lock, Ready ready) TS188CLI_REQUIRES(lock) {
        std::unique_lock<std::mutex> hold(lock.m_, std::adopt_lock);
        cv_.wait(hold, ready);
        hold.release();
    }
    // As Wait, but gives up after `time`; what ready() said last.
    template <typename Rep, typename Period, typename Ready>
    bool WaitFor(GuardedLock& lock, const std::chrono::duration<Rep, Period>& time, Ready ready)
        TS188CLI_REQUIRES(lock) {
        std::unique_lock<std::mutex> hold(lock.m_, std::adopt_lock);
        const bool ok = cv_.wait_for(hold, time, ready);
        hold.release();
        return ok;
    }
    template <typename Clock, typename Duration, typename Ready>
    bool WaitUntil(GuardedLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                   Ready ready) TS188CLI_REQUIRES(lock) {
        std::unique_lock<std::mutex> hold(lock.m_, std::adopt_lock);
        const bool ok = cv_.wait_until(hold, deadline, ready);
        hold.release();
        return ok;
    }

  private:
    std::condition_variable cv_;
};

}  // namespace ts188cli

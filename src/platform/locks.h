// Locks of the library's objects: the standard mutexes, wrapped so that the
// thread-safety analysis knows them as capabilities. A member marked
// GUARDED_BY(lock) can then only be touched with that lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace ts188 {

// A standard mutex as a capability; its owner may enter it again when the
// mutex is recursive.
template <typename Mutex>
class CAPABILITY("mutex") BasicLock {
  public:
    BasicLock() = default;
    BasicLock(const BasicLock&) = delete;
    BasicLock& operator=(const BasicLock&) = delete;

    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

  private:
    friend class LockWait;
    Mutex m_;
};

using Lock = BasicLock<std::mutex>;
using RecursiveLock = BasicLock<std::recursive_mutex>;

// Holds a lock for a scope.
template <typename L>
class SCOPED_CAPABILITY Hold {
  public:
    explicit Hold(L& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    ~Hold() RELEASE() { lock_.unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

  private:
    L& lock_;
};

// A condition to wait for under a Lock that the caller holds.
class LockWait {
  public:
    void NotifyAll() { cv_.notify_all(); }
    void NotifyOne() { cv_.notify_one(); }
    // Waits until `ready()` holds; the lock is held again on return.
    template <typename Ready>
    void Wait(Lock& lock, Ready ready) REQUIRES(lock) {
        std::unique_lock<std::mutex> hold(lock.m_, std::adopt_lock);
        cv_.wait(hold, ready);
        hold.release();
    }
    // One wait for a notification (or a spurious wake-up): the caller checks
    // its condition in a loop. The lock is held again on return.
    void Wait(Lock& lock) REQUIRES(lock) {
        std::unique_lock<std::mutex> hold(lock.m_, std::adopt_lock);
        cv_.wait(hold);
        hold.release();
    }
    // As Wait, but returns false once `deadline` has passed.
    template <typename Clock, typename Duration>
    bool WaitUntil(Lock& lock, const std::chrono::time_point<Clock, Duration>& deadline)
        REQUIRES(lock) {
        std::unique_lock<std::mutex> hold(lock.m_, std::adopt_lock);
        const bool notified = cv_.wait_until(hold, deadline) == std::cv_status::no_timeout;
        hold.release();
        return notified;
    }

  private:
    std::condition_variable cv_;
};

}  // namespace ts188

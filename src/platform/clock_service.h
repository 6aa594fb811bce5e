// The process's clock service: one scheduler thread and a small fixed pool of
// workers that tick every periodic timer of the process, each on its own
// deadline schedule. A thousand muxers thus cost five threads, not a thousand.
//
// Per timer: the first call is due at once, then one per period, each deadline
// the previous one plus the period, so that late calls are made up (back to
// back) and the number of calls keeps pace with the wall clock. A timer that
// has fallen more than kResyncLag behind gets one call standing for all the
// deadlines that have passed, and its schedule goes on from there.
//
// Calls of one timer never overlap: a timer whose call is still running is not
// dispatched again, its missed deadlines simply count as late. A callback that
// blocks holds one worker; the others keep ticking the other timers.
//
// The threads start with the first timer and are joined when the last one is
// removed, so a host that has destroyed its muxers leaves no thread of ours
// behind (which a library that may be unloaded needs).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <queue>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "platform/locks.h"

namespace ts188 {

class ClockService {
  public:
    using Clock = std::chrono::steady_clock;
    // Called with the number of periods the call stands for: 1, or more for
    // the one call after a stall longer than kResyncLag.
    using Callback = std::function<void(uint32_t periods)>;
    using TimerId = uint32_t;

    // Workers of the shared service: as many timers may block at once before
    // the others stop being ticked.
    static constexpr size_t kWorkers = 4;
    static constexpr std::chrono::milliseconds kResyncLag{1000};
    // Timers due within this much of a wake-up are dispatched together:
    // bounds the scheduler's wake-ups however many timers there are.
    static constexpr std::chrono::microseconds kSlack{500};

    explicit ClockService(size_t workers) : workerCount_(workers > 0 ? workers : 1) {}
    ClockService(const ClockService&) = delete;
    ClockService& operator=(const ClockService&) = delete;
    // Only for a service with no timer left (its threads are then joined).
    ~ClockService() = default;

    // The service of the process; never destroyed, so that timers may still
    // be stopped while static objects are torn down.
    static ClockService& Shared();

    // Registers a timer whose first call is due at once. `callback` must stay
    // valid and unchanged until Remove() returns. False, without throwing,
    // when the threads or the memory can't be had.
    bool Add(std::chrono::nanoseconds period, const Callback* callback, TimerId* id)
        EXCLUDES(lock_);

    // Removes a timer, waiting for a call of it that is running; no call of it
    // starts afterwards. Not from inside that timer's own callback.
    void Remove(TimerId id) EXCLUDES(lock_);

    // Threads the service runs at the moment (0 while no timer is live).
    size_t ThreadCount() EXCLUDES(lock_);

  private:
    enum class SlotState : uint8_t { Free, Waiting, Queued, Running, Stopped };
    enum class Phase : uint8_t { Idle, Running, ShuttingDown };

    struct Slot {
        const Callback* callback = nullptr;
        Clock::time_point deadline{};
        Clock::duration period{};
        // Bumped at every scheduling: tickets of an older one are stale.
        uint32_t generation = 0;
        SlotState state = SlotState::Free;
        bool stopping = false;
    };
    struct Ticket {
        Clock::time_point deadline;
        TimerId id;
        uint32_t generation;
    };
    struct LaterFirst {
        bool operator()(const Ticket& a, const Ticket& b) const { return a.deadline > b.deadline; }
    };

    void RunScheduler() EXCLUDES(lock_);
    void RunWorker() EXCLUDES(lock_);
    // Puts a slot whose call has ended (or is new) back on its schedule.
    void Schedule(TimerId id, Clock::time_point now, bool wakeWorker) REQUIRES(lock_);
    void Enqueue(TimerId id) REQUIRES(lock_);
    bool StartThreads() REQUIRES(lock_);
    // Stops and joins the threads; the lock is released meanwhile.
    void JoinThreads() REQUIRES(lock_);

    const size_t workerCount_;
    Lock lock_;
    LockWait schedulerWake_;  // with lock_: an earlier deadline, or quit_
    LockWait workReady_;      // with lock_: a ticket in ready_, or quit_
    LockWait callEnded_;      // with lock_: a stopping slot's call has returned
    LockWait phaseChanged_;   // with lock_: a shutdown has ended

    std::vector<Slot> slots_ GUARDED_BY(lock_);
    std::vector<TimerId> freeSlots_ GUARDED_BY(lock_);
    size_t live_ GUARDED_BY(lock_) = 0;
    // Waiting slots by deadline (stale tickets are skipped when they surface).
    std::priority_queue<Ticket, std::vector<Ticket>, LaterFirst> waiting_ GUARDED_BY(lock_);
    // Due slots in the order they fell due; consumed from readyHead_.
    std::vector<Ticket> ready_ GUARDED_BY(lock_);
    size_t readyHead_ GUARDED_BY(lock_) = 0;
    Clock::time_point schedulerWakeAt_ GUARDED_BY(lock_) = Clock::time_point::max();

    Phase phase_ GUARDED_BY(lock_) = Phase::Idle;
    bool quit_ GUARDED_BY(lock_) = false;
    std::thread scheduler_ GUARDED_BY(lock_);
    std::vector<std::thread> workers_ GUARDED_BY(lock_);
};

}  // namespace ts188

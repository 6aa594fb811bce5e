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
// blocks holds one worker; once a worker has been in one call for longer than
// kStuckAfter it no longer counts, and the scheduler starts another (up to
// kMaxWorkers in all), so that blocked callbacks, however many, don't stop
// the other timers. A worker beyond the pool's size ends when it finds
// nothing to do.
//
// The threads start with the first timer and are joined when the last one is
// removed, so a host that has destroyed its muxers leaves no thread of ours
// behind (which a library that may be unloaded needs). After fork() the
// child's shared service is empty: the parent's timers are gone there (their
// threads are), and timers added in the child start threads of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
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

    // Workers of the shared service that are not stuck in a call.
    static constexpr size_t kWorkers = 4;
    // A worker in one call for this long is taken as blocked: under a
    // period of 30 ms, so that a timer waiting for a worker waits less than
    // two periods.
    static constexpr std::chrono::milliseconds kStuckAfter{20};
    // Workers in all, the blocked ones included.
    static constexpr size_t kMaxWorkers = 64;
    // Asked before each worker beyond the pool's size is started; false
    // stands for a system with no thread to give (tests).
    using ThreadGate = bool (*)();
    static constexpr std::chrono::milliseconds kResyncLag{1000};
    // Timers due within this much of a wake-up are dispatched together:
    // bounds the scheduler's wake-ups however many timers there are.
    static constexpr std::chrono::microseconds kSlack{500};

    explicit ClockService(size_t workers, size_t maxWorkers = kMaxWorkers,
                          ThreadGate gate = nullptr)
        : workerCount_(workers > 0 ? workers : 1),
          maxWorkers_(maxWorkers > workerCount_ ? maxWorkers : workerCount_),
          gate_(gate) {}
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

    // Registered with the system's fork handlers: the child's shared service
    // is built anew, with no timer and no thread.
    static void ResetSharedInChild();

  private:
    enum class SlotState : uint8_t { Free, Waiting, Queued, Running, Stopped };
    enum class Phase : uint8_t { Idle, Running, ShuttingDown };
    enum class WorkerState : uint8_t { Free, Running, Finished };

    static constexpr TimerId kNone = std::numeric_limits<TimerId>::max();

    struct Slot {
        const Callback* callback = nullptr;
        Clock::time_point deadline{};
        Clock::duration period{};
        SlotState state = SlotState::Free;
        bool stopping = false;
        size_t heapIndex = 0;     // while Waiting: its place in heap_
        TimerId nextReady = kNone;  // while Queued: the next slot of the ready list
    };

    struct Worker {
        std::thread thread;
        WorkerState state = WorkerState::Free;
        bool busy = false;             // in a call
        Clock::time_point since{};     // while busy: when the call began
    };

    void RunScheduler() EXCLUDES(lock_);
    void RunWorker(size_t index) EXCLUDES(lock_);
    // Starts a worker in a free place of workers_; false when no thread can
    // be had.
    bool StartWorker() REQUIRES(lock_);
    // Joins the workers that have ended.
    void JoinFinished() REQUIRES(lock_);
    // Starts workers while fewer than workerCount_ are free of a long call and
    // there is work; returns when a busy worker next turns stuck.
    Clock::time_point ReplaceStuckWorkers(Clock::time_point now) REQUIRES(lock_);
    // Whether a worker that found no work may end: more than workerCount_
    // would still be free of a long call.
    bool SurplusWorker(Clock::time_point now) REQUIRES(lock_);
    // Puts a slot whose call has ended (or is new) back on its schedule.
    void Schedule(TimerId id, Clock::time_point now, bool wakeWorker) REQUIRES(lock_);
    void Enqueue(TimerId id) REQUIRES(lock_);
    void Unqueue(TimerId id) REQUIRES(lock_);
    void HeapPush(TimerId id) REQUIRES(lock_);
    void HeapRemove(size_t index) REQUIRES(lock_);
    void HeapSiftUp(size_t index) REQUIRES(lock_);
    void HeapSiftDown(size_t index) REQUIRES(lock_);
    void HeapSet(size_t index, TimerId id) REQUIRES(lock_);
    bool StartThreads() REQUIRES(lock_);
    // Stops and joins the threads; the lock is released meanwhile.
    void JoinThreads() REQUIRES(lock_);

    const size_t workerCount_;
    const size_t maxWorkers_;
    const ThreadGate gate_;
    Lock lock_;
    LockWait schedulerWake_;  // with lock_: an earlier deadline, or quit_
    LockWait workReady_;      // with lock_: a slot on the ready list, or quit_
    LockWait callEnded_;      // with lock_: a stopping slot's call has returned
    LockWait phaseChanged_;   // with lock_: a shutdown has ended

    std::vector<Slot> slots_ GUARDED_BY(lock_);
    std::vector<TimerId> freeSlots_ GUARDED_BY(lock_);
    size_t live_ GUARDED_BY(lock_) = 0;
    // Waiting slots, a min-heap by deadline, and the due slots in the order
    // they fell due (a list through Slot::nextReady). Each slot is in at most
    // one of them, and Add reserves the heap's room: a worker or the
    // scheduler never allocates, so a thread of ours can't fail for memory.
    std::vector<TimerId> heap_ GUARDED_BY(lock_);
    TimerId readyFirst_ GUARDED_BY(lock_) = kNone;
    TimerId readyLast_ GUARDED_BY(lock_) = kNone;
    Clock::time_point schedulerWakeAt_ GUARDED_BY(lock_) = Clock::time_point::max();

    Phase phase_ GUARDED_BY(lock_) = Phase::Idle;
    bool quit_ GUARDED_BY(lock_) = false;
    std::thread scheduler_ GUARDED_BY(lock_);
    // Reserved to maxWorkers_ when the threads start, so that a place never
    // moves and starting a worker allocates nothing of ours.
    std::vector<Worker> workers_ GUARDED_BY(lock_);
};

}  // namespace ts188

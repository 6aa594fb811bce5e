#include "platform/clock_service.h"

#include <limits>
#include <new>
#include <utility>

#include "platform/after_fork.h"

namespace ts188 {

namespace {
// The shared service: built in static storage and never destroyed, since a
// timer of a static object may be stopped after this file's statics would
// have been torn down.
alignas(ClockService) unsigned char gSharedStorage[sizeof(ClockService)];
}  // namespace

ClockService& ClockService::Shared() {
    // Building it allocates nothing, so this cannot throw.
    static ClockService* const service = [] {
        ClockService* built = new (gSharedStorage) ClockService(kWorkers);
        // Without the handler a child would wait for threads it doesn't have.
        (void)ResetInChildAfterFork(&ClockService::ResetSharedInChild);
        return built;
    }();
    return *service;
}

void ClockService::ResetSharedInChild() {
    // The child's only thread: the parent's threads and the timers they
    // ticked are not there, and a lock of the old service may be held by one
    // of them. Built anew over the old one, which is left as it is (its
    // std::thread objects must not be destroyed without a join).
    new (gSharedStorage) ClockService(kWorkers);
}

bool ClockService::Add(std::chrono::nanoseconds period, const Callback* callback, TimerId* id) {
    if (period <= std::chrono::nanoseconds::zero() || !callback || !*callback || !id) return false;
    Hold<Lock> hold(lock_);
    while (phase_ == Phase::ShuttingDown) phaseChanged_.Wait(lock_);
    TimerId slot = 0;
    try {
        // Room first, so that nothing below can fail once a thread runs.
        if (freeSlots_.empty()) {
            slots_.reserve(slots_.size() + 1);
            freeSlots_.reserve(slots_.size() + 1);
            heap_.reserve(slots_.size() + 1);
        }
        if (phase_ == Phase::Idle && !StartThreads()) return false;
        if (freeSlots_.empty()) {
            slot = static_cast<TimerId>(slots_.size());
            slots_.emplace_back();
        } else {
            slot = freeSlots_.back();
            freeSlots_.pop_back();
        }
    } catch (...) {  // std::bad_alloc from the vectors
        if (live_ == 0 && phase_ == Phase::Running) JoinThreads();
        return false;
    }
    Slot& s = slots_[slot];
    s.callback = callback;
    s.period = std::chrono::duration_cast<Clock::duration>(period);
    s.stopping = false;
    const auto now = Clock::now();
    s.deadline = now;
    ++live_;
    Schedule(slot, now, true);
    // The scheduler looks whether a worker is free to take it.
    schedulerWake_.NotifyOne();
    *id = slot;
    return true;
}

void ClockService::Remove(TimerId id) {
    Hold<Lock> hold(lock_);
    if (id >= slots_.size() || slots_[id].state == SlotState::Free) return;
    if (slots_[id].state == SlotState::Running) {
        slots_[id].stopping = true;
        // Index again after every wait: an Add may have moved the slots.
        while (slots_[id].state == SlotState::Running) callEnded_.Wait(lock_);
    }
    if (slots_[id].state == SlotState::Waiting) HeapRemove(slots_[id].heapIndex);
    if (slots_[id].state == SlotState::Queued) Unqueue(id);
    Slot& s = slots_[id];
    s.state = SlotState::Free;
    s.callback = nullptr;
    s.stopping = false;
    freeSlots_.push_back(id);  // cannot throw: Add reserved the room
    if (--live_ == 0) JoinThreads();
}

size_t ClockService::ThreadCount() {
    Hold<Lock> hold(lock_);
    size_t n = scheduler_.joinable() ? 1 : 0;
    for (const Worker& w : workers_) n += w.thread.joinable() ? 1 : 0;
    return n;
}

void ClockService::Enqueue(TimerId id) {
    Slot& s = slots_[id];
    s.state = SlotState::Queued;
    s.nextReady = kNone;
    if (readyLast_ == kNone) {
        readyFirst_ = id;
    } else {
        slots_[readyLast_].nextReady = id;
    }
    readyLast_ = id;
}

void ClockService::Unqueue(TimerId id) {
    TimerId previous = kNone;
    for (TimerId at = readyFirst_; at != kNone; previous = at, at = slots_[at].nextReady) {
        if (at != id) continue;
        const TimerId next = slots_[at].nextReady;
        if (previous == kNone) {
            readyFirst_ = next;
        } else {
            slots_[previous].nextReady = next;
        }
        if (readyLast_ == id) readyLast_ = previous;
        return;
    }
}

void ClockService::HeapSet(size_t index, TimerId id) {
    heap_[index] = id;
    slots_[id].heapIndex = index;
}

void ClockService::HeapSiftUp(size_t index) {
    const TimerId id = heap_[index];
    while (index > 0) {
        const size_t parent = (index - 1) / 2;
        if (slots_[heap_[parent]].deadline <= slots_[id].deadline) break;
        HeapSet(index, heap_[parent]);
        index = parent;
    }
    HeapSet(index, id);
}

void ClockService::HeapSiftDown(size_t index) {
    const TimerId id = heap_[index];
    const size_t n = heap_.size();
    for (;;) {
        size_t child = 2 * index + 1;
        if (child >= n) break;
        if (child + 1 < n && slots_[heap_[child + 1]].deadline < slots_[heap_[child]].deadline)
            ++child;
        if (slots_[id].deadline <= slots_[heap_[child]].deadline) break;
        HeapSet(index, heap_[child]);
        index = child;
    }
    HeapSet(index, id);
}

void ClockService::HeapPush(TimerId id) {
    heap_.push_back(id);  // within the room Add reserved: no allocation
    HeapSiftUp(heap_.size() - 1);
}

void ClockService::HeapRemove(size_t index) {
    const TimerId last = heap_.back();
    heap_.pop_back();
    if (index == heap_.size()) return;
    HeapSet(index, last);
    HeapSiftUp(index);
    HeapSiftDown(slots_[last].heapIndex);
}

void ClockService::Schedule(TimerId id, Clock::time_point now, bool wakeWorker) {
    Slot& s = slots_[id];
    if (s.deadline - now <= kSlack) {
        Enqueue(id);
        // A worker re-queuing a timer that is late picks the queue up itself.
        if (wakeWorker) workReady_.NotifyOne();
        return;
    }
    s.state = SlotState::Waiting;
    HeapPush(id);
    if (s.deadline < schedulerWakeAt_) schedulerWake_.NotifyOne();
}

void ClockService::RunScheduler() {
    lock_.lock();
    while (!quit_) {
        const auto now = Clock::now();
        size_t moved = 0;
        while (!heap_.empty()) {
            const TimerId top = heap_.front();
            if (slots_[top].deadline - now > kSlack) break;
            HeapRemove(0);
            Enqueue(top);
            ++moved;
        }
        if (moved >= workerCount_) {
            workReady_.NotifyAll();
        } else {
            for (size_t i = 0; i < moved; ++i) workReady_.NotifyOne();
        }
        JoinFinished();
        const Clock::time_point nextStuck = ReplaceStuckWorkers(now);
        schedulerWakeAt_ = heap_.empty() ? Clock::time_point::max() : slots_[heap_.front()].deadline;
        if (nextStuck < schedulerWakeAt_) schedulerWakeAt_ = nextStuck;
        if (schedulerWakeAt_ == Clock::time_point::max()) {
            schedulerWake_.Wait(lock_);
        } else {
            schedulerWake_.WaitUntil(lock_, schedulerWakeAt_);
        }
    }
    lock_.unlock();
}

ClockService::Clock::time_point ClockService::ReplaceStuckWorkers(Clock::time_point now) {
    size_t running = 0;
    size_t stuck = 0;
    Clock::time_point next = Clock::time_point::max();
    for (const Worker& w : workers_) {
        if (w.state != WorkerState::Running) continue;
        ++running;
        if (!w.busy) continue;
        if (now - w.since >= kStuckAfter) {
            ++stuck;
        } else if (w.since + kStuckAfter < next) {
            next = w.since + kStuckAfter;
        }
    }
    // Only while some timer waits for a call: with none, every live timer
    // is in a call, and a worker would have nothing to do.
    if (readyFirst_ == kNone && heap_.empty()) return Clock::time_point::max();
    while (running - stuck < workerCount_ && running < maxWorkers_) {
        if (!StartWorker()) {
            // No thread to be had: the workers there are go on; look again
            // a little later rather than at once.
            const auto retry = now + kStuckAfter;
            return retry < next ? retry : next;
        }
        ++running;
    }
    return next;
}

bool ClockService::SurplusWorker(Clock::time_point now) {
    size_t free = 0;
    for (const Worker& w : workers_) {
        if (w.state == WorkerState::Running && !(w.busy && now - w.since >= kStuckAfter)) ++free;
    }
    return free > workerCount_;
}

void ClockService::JoinFinished() {
    for (Worker& w : workers_) {
        if (w.state != WorkerState::Finished) continue;
        // It has left the lock for good and only returns: a short wait.
        w.thread.join();
        w.state = WorkerState::Free;
    }
}

bool ClockService::StartWorker() {
    size_t running = 0;
    for (const Worker& w : workers_) running += w.state == WorkerState::Running ? 1 : 0;
    if (running >= workerCount_ && gate_ && !gate_()) return false;
    size_t index = 0;
    while (index < workers_.size() && workers_[index].state != WorkerState::Free) ++index;
    if (index == workers_.size()) {
        if (index >= maxWorkers_) return false;
        workers_.emplace_back();  // within the room reserved at the start
    }
    try {
        workers_[index].thread = std::thread(&ClockService::RunWorker, this, index);
    } catch (...) {  // std::system_error, std::bad_alloc, or anything else
        return false;
    }
    workers_[index].state = WorkerState::Running;
    workers_[index].busy = false;
    return true;
}

void ClockService::RunWorker(size_t index) {
    lock_.lock();
    for (;;) {
        bool end = false;
        while (!quit_ && readyFirst_ == kNone) {
            // One more than needed ends as soon as it finds nothing to do:
            // with many timers every worker gets a call now and then, so an
            // idle spell would never come.
            if (SurplusWorker(Clock::now())) {
                end = true;
                break;
            }
            workReady_.Wait(lock_);
        }
        if (quit_) break;
        if (end) {
            workers_[index].state = WorkerState::Finished;
            schedulerWake_.NotifyOne();  // to be joined
            break;
        }
        const TimerId id = readyFirst_;
        Unqueue(id);
        Slot& s = slots_[id];

        // Late calls are made up one by one while the lag is short; past
        // kResyncLag one call stands for every deadline that has passed and
        // the schedule resumes from the present, without a burst.
        const auto now = Clock::now();
        uint32_t periods = 1;
        if (now - s.deadline > kResyncLag) {
            const auto passed = (now - s.deadline) / s.period + 1;
            periods = passed > std::numeric_limits<uint32_t>::max()
                          ? std::numeric_limits<uint32_t>::max()
                          : static_cast<uint32_t>(passed);
        }
        s.deadline += s.period * periods;
        s.state = SlotState::Running;
        const Callback* callback = s.callback;
        workers_[index].busy = true;
        workers_[index].since = now;

        lock_.unlock();
        (*callback)(periods);
        lock_.lock();

        workers_[index].busy = false;
        Slot& after = slots_[id];  // the slots may have moved meanwhile
        if (after.stopping) {
            after.state = SlotState::Stopped;
            callEnded_.NotifyAll();
            continue;
        }
        Schedule(id, Clock::now(), false);
    }
    lock_.unlock();
}

bool ClockService::StartThreads() {
    quit_ = false;
    try {
        workers_.reserve(maxWorkers_);
        scheduler_ = std::thread(&ClockService::RunScheduler, this);
    } catch (...) {  // std::system_error, std::bad_alloc, or anything else
        JoinThreads();
        return false;
    }
    while (workers_.size() < workerCount_) {
        if (!StartWorker()) {
            JoinThreads();
            return false;
        }
    }
    phase_ = Phase::Running;
    return true;
}

void ClockService::JoinThreads() {
    phase_ = Phase::ShuttingDown;
    quit_ = true;
    schedulerWake_.NotifyAll();
    workReady_.NotifyAll();
    std::thread scheduler = std::move(scheduler_);
    // Moved out whole (no allocation); no worker touches its place once
    // quit_ is set.
    std::vector<Worker> workers = std::move(workers_);
    workers_.clear();
    lock_.unlock();
    if (scheduler.joinable()) scheduler.join();
    for (Worker& w : workers) {
        if (w.thread.joinable()) w.thread.join();
    }
    lock_.lock();
    // No timer is live: nothing waits and nothing is due.
    heap_.clear();
    readyFirst_ = kNone;
    readyLast_ = kNone;
    schedulerWakeAt_ = Clock::time_point::max();
    quit_ = false;
    phase_ = Phase::Idle;
    phaseChanged_.NotifyAll();
}

}  // namespace ts188

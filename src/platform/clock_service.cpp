#include "platform/clock_service.h"

#include <limits>
#include <new>
#include <utility>

namespace ts188 {

ClockService& ClockService::Shared() {
    // Built in static storage and never destroyed: a timer of a static object
    // may be stopped after this file's statics would have been torn down.
    // Building it allocates nothing, so this cannot throw.
    alignas(ClockService) static unsigned char storage[sizeof(ClockService)];
    static ClockService* const service = new (storage) ClockService(kWorkers);
    return *service;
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
            ready_.reserve(slots_.size() + 1);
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
    Slot& s = slots_[id];
    s.state = SlotState::Free;
    s.callback = nullptr;
    s.stopping = false;
    ++s.generation;  // its tickets in the queues are now stale
    freeSlots_.push_back(id);  // cannot throw: Add reserved the room
    if (--live_ == 0) JoinThreads();
}

size_t ClockService::ThreadCount() {
    Hold<Lock> hold(lock_);
    return (scheduler_.joinable() ? 1 : 0) + workers_.size();
}

void ClockService::Enqueue(TimerId id) {
    Slot& s = slots_[id];
    s.state = SlotState::Queued;
    ready_.push_back({s.deadline, id, ++s.generation});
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
    waiting_.push({s.deadline, id, ++s.generation});
    if (s.deadline < schedulerWakeAt_) schedulerWake_.NotifyOne();
}

void ClockService::RunScheduler() {
    lock_.lock();
    while (!quit_) {
        const auto now = Clock::now();
        size_t moved = 0;
        while (!waiting_.empty()) {
            const Ticket top = waiting_.top();
            const Slot& s = slots_[top.id];
            if (s.state != SlotState::Waiting || s.generation != top.generation) {
                waiting_.pop();
                continue;
            }
            if (top.deadline - now > kSlack) break;
            waiting_.pop();
            Enqueue(top.id);
            ++moved;
        }
        if (moved >= workerCount_) {
            workReady_.NotifyAll();
        } else {
            for (size_t i = 0; i < moved; ++i) workReady_.NotifyOne();
        }
        if (waiting_.empty()) {
            schedulerWakeAt_ = Clock::time_point::max();
            schedulerWake_.Wait(lock_);
        } else {
            schedulerWakeAt_ = waiting_.top().deadline;
            schedulerWake_.WaitUntil(lock_, schedulerWakeAt_);
        }
    }
    lock_.unlock();
}

void ClockService::RunWorker() {
    lock_.lock();
    for (;;) {
        while (!quit_ && readyHead_ == ready_.size()) workReady_.Wait(lock_);
        if (quit_) break;
        const Ticket ticket = ready_[readyHead_++];
        if (readyHead_ == ready_.size()) {
            ready_.clear();
            readyHead_ = 0;
        } else if (readyHead_ >= 256 && readyHead_ * 2 >= ready_.size()) {
            // A queue that never drains (a machine that can't keep up) must
            // not grow without end.
            ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(readyHead_));
            readyHead_ = 0;
        }
        Slot& s = slots_[ticket.id];
        if (s.state != SlotState::Queued || s.generation != ticket.generation) continue;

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

        lock_.unlock();
        (*callback)(periods);
        lock_.lock();

        Slot& after = slots_[ticket.id];  // the slots may have moved meanwhile
        if (after.stopping) {
            after.state = SlotState::Stopped;
            callEnded_.NotifyAll();
            continue;
        }
        Schedule(ticket.id, Clock::now(), false);
    }
    lock_.unlock();
}

bool ClockService::StartThreads() {
    quit_ = false;
    try {
        scheduler_ = std::thread(&ClockService::RunScheduler, this);
        workers_.reserve(workerCount_);
        while (workers_.size() < workerCount_) workers_.emplace_back(&ClockService::RunWorker, this);
    } catch (...) {  // std::system_error, std::bad_alloc, or anything else
        JoinThreads();
        return false;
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
    std::vector<std::thread> workers = std::move(workers_);
    workers_.clear();
    lock_.unlock();
    if (scheduler.joinable()) scheduler.join();
    for (std::thread& t : workers) t.join();
    lock_.lock();
    // Whatever tickets remain are stale: no timer is live.
    waiting_ = {};
    ready_.clear();
    readyHead_ = 0;
    schedulerWakeAt_ = Clock::time_point::max();
    quit_ = false;
    phase_ = Phase::Idle;
    phaseChanged_.NotifyAll();
}

}  // namespace ts188

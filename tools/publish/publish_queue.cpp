/*
 * Works off uploads and removals one at a time, in order, on a thread of its own, so callers don't
 * wait for the network. Push appends under lock_; Run tries the front job with the lock released
 * and removes it once it is sent or dropped, else tries it again after a pause. changed_ wakes Run
 * for new work and Finish when the queue empties. After Finish has set stopping_, new jobs are
 * ignored.
 */
#include "publish_queue.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <iterator>

namespace ts188cli {

// The thread starts during initialisation, so thread_ must be declared after every member that Run
// uses.
PublishQueue::PublishQueue(std::unique_ptr<OriginClient> client, PublishPauses pauses)
    : client_(std::move(client)), pauses_(pauses), thread_([this] { Run(); }) {}

PublishQueue::~PublishQueue() { Finish(0); }

void PublishQueue::PutFile(const std::string& localPath, const std::string& name,
                           const char* contentType, bool removeAfter) {
    Push(Job{Job::kFile, name, localPath, "", contentType, removeAfter});
}

void PublishQueue::PutText(const std::string& name, std::string text, const char* contentType) {
    Push(Job{Job::kText, name, "", std::move(text), contentType});
}

void PublishQueue::Delete(const std::string& name) { Push(Job{Job::kDelete, name, "", "", ""}); }

void PublishQueue::Push(Job job) {
    {
        GuardedHold hold(lock_);
        if (stopping_) return;
        if (job.kind == Job::kText) {
            // The older text waiting for the same name is dropped, unless a
            // removal waits after it: the origin's playlist must stop listing
            // a segment before the segment goes. Never the front one: it may
            // be on its way already.
            for (size_t i = jobs_.size(); i-- > 1;) {
                // With text A, a removal and text B waiting, a new text of the same name replaces
                // B; A stays ahead of the removal.
                if (jobs_[i].kind == Job::kDelete) break;
                if (jobs_[i].kind == Job::kText && jobs_[i].name == job.name) {
                    jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(i));
                    break;
                }
            }
        }
        jobs_.push_back(std::move(job));
    }
    changed_.NotifyAll();
}

// On false, `dropped` tells a job that can't succeed any more from one worth another try.
bool PublishQueue::Attempt(const Job& job, std::string& failure, bool& dropped) {
    dropped = false;
    switch (job.kind) {
        case Job::kFile: {
            std::ifstream in(job.localPath, std::ios::binary);
            if (!in) {
                dropped = true;
                failure = "PUT " + job.name + ": the file was removed before it could be sent";
                return false;
            }
            // Read anew on each try, so a waiting job holds only the path in memory.
            const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (client_->Put(job.name, body, job.contentType, failure)) return true;
            failure = "PUT: " + failure;
            return false;
        }
        case Job::kText:
            if (client_->Put(job.name, job.text, job.contentType, failure)) return true;
            failure = "PUT: " + failure;
            return false;
        case Job::kDelete:
            if (client_->Delete(job.name, failure)) return true;
            failure = "DELETE: " + failure;
            return false;
    }
    return false;
}

void PublishQueue::Run() {
    auto pause = pauses_.first;
    GuardedHold hold(lock_);
    for (;;) {
        changed_.Wait(lock_, [this]() TS188CLI_REQUIRES(lock_) { return stopping_ || !jobs_.empty(); });
        if (stopping_ || jobs_.empty()) return;
        // A copy, because Push may erase from the queue while the lock is released.
        const Job job = jobs_.front();
        hold.Unlock();
        std::string failure;
        bool dropped = false;
        const bool ok = Attempt(job, failure, dropped);
        if (!ok) failures_.Note(failure);
        hold.Relock();
        if (ok || dropped) {
            // The local file goes only when no further try will need it.
            if (job.kind == Job::kFile && job.removeAfter) {
                std::error_code ec;
                std::filesystem::remove(job.localPath, ec);
            }
            // Still the same job: Push never erases the front one, and only this thread pops.
            jobs_.pop_front();
            (ok ? done_ : dropped_) += 1;
            pause = pauses_.first;
            changed_.NotifyAll();
            continue;
        }
        if (stopping_) return;
        // Only stopping cuts the pause short, not a new job. From 1 s with a maximum of 5 s the
        // pauses run 1, 2, 4, 5, 5.
        changed_.WaitFor(lock_, pause, [this]() TS188CLI_REQUIRES(lock_) { return stopping_; });
        pause = std::min(pause * 2, pauses_.most);
    }
}

uint64_t PublishQueue::Finish(double seconds) {
    GuardedHold hold(lock_);
    if (thread_.joinable()) {
        changed_.WaitFor(lock_, std::chrono::duration<double>(seconds),
                         [this]() TS188CLI_REQUIRES(lock_) { return jobs_.empty(); });
        stopping_ = true;
        changed_.NotifyAll();
        // Run needs the lock to come to its end, so joining with it held would never return. The
        // join also waits out a request under way, even after Finish(0).
        hold.Unlock();
        thread_.join();
        hold.Relock();
    }
    // Jobs given up plus those still queued: everything that was not carried out.
    return dropped_ + jobs_.size();
}

uint64_t PublishQueue::done() const {
    GuardedHold hold(lock_);
    return done_;
}

}  // namespace ts188cli

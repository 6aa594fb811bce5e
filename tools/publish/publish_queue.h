// The uploads of `ts188 mux --publish URL`: each finished segment, then the
// playlists as they stood when it was listed, then the removal of segments
// the muxer has deleted, sent to one origin server in that order by a thread
// of the queue's own. A failed request is retried with a growing pause until
// it goes through, so a slow or absent origin never holds up the muxer and
// the origin's playlist only ever lists segments it already has.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "tools/base/guarded_lock.h"
#include "tools/commands/failure_tally.h"

namespace ts188cli {

// One request to the origin; true once it went through (a 2xx answer), else
// false with `failure` naming the kind ("cannot connect", "HTTP 403").
class OriginClient {
  public:
    virtual ~OriginClient() = default;
    virtual bool Put(const std::string& name, const std::string& body, const char* contentType,
                     std::string& failure) = 0;
    virtual bool Delete(const std::string& name, std::string& failure) = 0;
};

struct PublishPauses {
    std::chrono::milliseconds first{250};  // after the first failure of a request
    std::chrono::milliseconds most{1000};  // doubling up to this
};

class PublishQueue {
  public:
    explicit PublishQueue(std::unique_ptr<OriginClient> client, PublishPauses pauses = {});
    ~PublishQueue();  // as Finish(0)
    PublishQueue(const PublishQueue&) = delete;
    PublishQueue& operator=(const PublishQueue&) = delete;

    // These only queue (a lock and a push), so that the muxer's clock thread
    // may call them. The file is read when its turn comes; a file gone by
    // then is dropped and counted. With `removeAfter` the local file is
    // removed once sent (or dropped): a link kept for this upload alone.
    void PutFile(const std::string& localPath, const std::string& name, const char* contentType,
                 bool removeAfter = false);
    // A text as it is now; a newer text for the same name replaces one that
    // still waits (players only ever want the newest playlist).
    void PutText(const std::string& name, std::string text, const char* contentType);
    void Delete(const std::string& name);

    // Waits up to `seconds` for the queue to empty, then stops the thread.
    // The number of requests that were not done (left over or dropped).
    uint64_t Finish(double seconds);

    const FailureTally& failures() const { return failures_; }
    uint64_t done() const;

  private:
    struct Job {
        enum Kind { kFile, kText, kDelete } kind;
        std::string name, localPath, text;
        const char* contentType = "";
        bool removeAfter = false;
    };
    void Push(Job job);
    void Run();
    // One attempt; false with `failure` set when it should be tried again.
    // `dropped` when it can never succeed (its file is gone).
    bool Attempt(const Job& job, std::string& failure, bool& dropped);

    std::unique_ptr<OriginClient> client_;
    const PublishPauses pauses_;
    FailureTally failures_;
    mutable GuardedLock lock_;
    GuardedWait changed_;
    std::deque<Job> jobs_ TS188CLI_GUARDED_BY(lock_);  // the front one is being sent
    bool stopping_ TS188CLI_GUARDED_BY(lock_) = false;
    uint64_t done_ TS188CLI_GUARDED_BY(lock_) = 0;
    uint64_t dropped_ TS188CLI_GUARDED_BY(lock_) = 0;
    std::thread thread_;
};

}  // namespace ts188cli

// The process's table of live objects handed out to hosts. A handle is a key,
// not an address: 64 bits never given twice in the life of the process,
// looked up here before anything is touched. A stale, foreign, made-up or
// other-kind handle is simply not found, so it is never dereferenced.
//
// Each found object counts the calls in flight on it. A withdraw (the first
// step of a destroy) takes the object out of the table at once, so that no
// call starts on it afterwards, then waits for the calls in flight to end.
// The table's locks are held only for the lookup and the count, never while
// a call runs, so a call may re-enter the table (a callback calling another
// function on the same handle) without deadlocking.
//
// Nothing here allocates: an entry is the head of the object it stands for,
// chained into a fixed array of buckets.
//
// After fork() the child starts with an empty table (the objects of the
// parent may be in the middle of a call on a thread the child does not
// have): their handles are not found there, and new objects work as usual.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/thread_annotations.h"
#include "platform/locks.h"

namespace ts188 {

// The table's part of an object that hosts know by a handle: the object's
// type derives from it. Its fields belong to the table: the key, kind and
// chain are touched only under the lock of the shard the key falls in; the
// count of calls is raised under it and lowered without it.
class HandleEntry {
  public:
    HandleEntry() = default;
    HandleEntry(const HandleEntry&) = delete;
    HandleEntry& operator=(const HandleEntry&) = delete;

  private:
    friend class HandleTable;
    uint64_t key_ = 0;
    uint64_t kind_ = 0;
    // The calls in flight, and kWithdrawn once the entry is out of the table
    // (no call starts then): one word, so that the call ending last sees
    // whether a destroy waits without touching the entry again.
    static constexpr uint32_t kWithdrawn = 0x80000000u;
    std::atomic<uint32_t> calls_{0};
    HandleEntry* next_ = nullptr;   // the next entry of its bucket
};

class HandleTable {
  public:
    HandleTable();
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;

    // The table of the process; never destroyed, so that objects may still
    // be destroyed while static objects are torn down.
    static HandleTable& Shared();

    // Enters a new object of `kind` and gives its key: never 0, never given
    // before in this process. Cannot fail.
    uint64_t Insert(HandleEntry* entry, uint64_t kind);

    // One call on an object: finds the live entry of `key` and `kind` and
    // counts the call until the end of the scope. Found() is false for any
    // other key, and for one being destroyed.
    class Call {
      public:
        Call(HandleTable& table, uint64_t key, uint64_t kind);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        bool Found() const { return entry_ != nullptr; }
        HandleEntry* Entry() const { return entry_; }

      private:
        friend class HandleTable;
        HandleTable& table_;
        HandleEntry* entry_;
        uint64_t key_;
        const Call* outer_;  // the call this thread was already in, if any
    };

    enum class Withdrawal { kDone, kNotFound, kOwnCall };
    // Takes the entry of `key` and `kind` out of the table, then waits until
    // no call is in flight on it; the caller then owns the object. kNotFound
    // for any other key or one already withdrawn; kOwnCall, with nothing
    // done, when this thread is itself inside a call on that object (the
    // wait would never end).
    Withdrawal Withdraw(uint64_t key, uint64_t kind, HandleEntry** entry);

    // Objects live in the table now (for tests).
    size_t LiveCount();

  private:
    static constexpr size_t kShards = 32;
    static constexpr size_t kBucketsPerShard = 32;

    struct alignas(64) Shard {
        Lock lock;
        LockWait callEnded;  // with lock: the last call on a withdrawn entry has ended
        HandleEntry* buckets[kBucketsPerShard] GUARDED_BY(lock) = {};
    };

    Shard& ShardOf(uint64_t key) { return shards_[key % kShards]; }
    static size_t BucketOf(uint64_t key) { return (key / kShards) % kBucketsPerShard; }
    static HandleEntry* Find(Shard& shard, uint64_t key, uint64_t kind) REQUIRES(shard.lock);
    static void Unlink(Shard& shard, HandleEntry* entry) REQUIRES(shard.lock);
    void Leave(HandleEntry* entry, uint64_t key);
    // Registered with the system's fork handlers: the child's table is empty.
    static void ResetInChild();

    Shard shards_[kShards];
};

}  // namespace ts188

#include "platform/handle_table.h"

#include <atomic>
#include <chrono>
#include <new>

#include "platform/after_fork.h"

namespace ts188 {

namespace {

// Keys are the issue counter passed through a bijection of 64 bits, so they
// never repeat, and scattered, so that neither a small integer, nor an
// address, nor a neighbour of a live key names an object (but by a chance of
// one in 2^64 an object). The counter is not part of the table's state: it
// goes on across a fork's reset, so a child never gives a parent's key again.
std::atomic<uint64_t> gIssued{0};
uint64_t gOffset = 0;  // set once, before the first key

uint64_t Scatter(uint64_t x) {
    // Each step (xor with a shift of itself, product with an odd number) can
    // be undone, so distinct inputs give distinct keys.
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

// Built in static storage and never destroyed (as the clock service).
alignas(HandleTable) unsigned char gStorage[sizeof(HandleTable)];

// The calls this thread is inside, innermost first (a list through the
// frames of the calls themselves), so that a destroy from inside a call on
// the same object is refused instead of waiting for itself.
thread_local const HandleTable::Call* tInnermost = nullptr;

}  // namespace

HandleTable::HandleTable() = default;

HandleTable& HandleTable::Shared() {
    static HandleTable* const table = [] {
        // Where the process was loaded and when: a different sequence of keys
        // in each run, so that handles of a previous run mean nothing.
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        gOffset = Scatter(reinterpret_cast<uintptr_t>(&gStorage) ^ static_cast<uint64_t>(now));
        HandleTable* t = new (gStorage) HandleTable();
        // Without the handler a child would keep the parent's entries, whose
        // calls may never end there; nothing better can be done if the
        // system refuses it.
        (void)ResetInChildAfterFork(&HandleTable::ResetInChild);
        return t;
    }();
    return *table;
}

void HandleTable::ResetInChild() {
    // The only thread of the child: no lock of the old table is taken (one
    // may be held by a thread that the child does not have), the table is
    // built anew over it, and the parent's objects are left as they are.
    new (gStorage) HandleTable();
}

HandleEntry* HandleTable::Find(Shard& shard, uint64_t key, uint64_t kind) {
    for (HandleEntry* e = shard.buckets[BucketOf(key)]; e; e = e->next_) {
        if (e->key_ == key) return e->kind_ == kind ? e : nullptr;
    }
    return nullptr;
}

void HandleTable::Unlink(Shard& shard, HandleEntry* entry) {
    HandleEntry** link = &shard.buckets[BucketOf(entry->key_)];
    while (*link != entry) link = &(*link)->next_;
    *link = entry->next_;
    entry->next_ = nullptr;
}

uint64_t HandleTable::Insert(HandleEntry* entry, uint64_t kind) {
    uint64_t key = 0;
    while (key == 0) key = Scatter(gIssued.fetch_add(1, std::memory_order_relaxed) + gOffset);
    Shard& shard = ShardOf(key);
    Hold<Lock> hold(shard.lock);
    entry->key_ = key;
    entry->kind_ = kind;
    entry->calls_.store(0, std::memory_order_relaxed);
    HandleEntry*& head = shard.buckets[BucketOf(key)];
    entry->next_ = head;
    head = entry;
    return key;
}

HandleTable::Call::Call(HandleTable& table, uint64_t key, uint64_t kind)
    : table_(table), entry_(nullptr), key_(key), outer_(tInnermost) {
    Shard& shard = table.ShardOf(key);
    Hold<Lock> hold(shard.lock);
    HandleEntry* e = Find(shard, key, kind);
    if (!e) return;
    e->calls_.fetch_add(1, std::memory_order_relaxed);
    entry_ = e;
    tInnermost = this;
}

HandleTable::Call::~Call() {
    if (!entry_) return;
    tInnermost = outer_;
    table_.Leave(entry_, key_);
}

void HandleTable::Leave(HandleEntry* entry, uint64_t key) {
    // A call that ends while no destroy waits costs no lock. The last call to
    // end on a withdrawn entry wakes the destroy; the entry may be gone as
    // soon as the count is down, so only the shard is touched afterwards.
    if (entry->calls_.fetch_sub(1, std::memory_order_acq_rel) != (HandleEntry::kWithdrawn | 1))
        return;
    Shard& shard = ShardOf(key);
    Hold<Lock> hold(shard.lock);
    shard.callEnded.NotifyAll();
}

HandleTable::Withdrawal HandleTable::Withdraw(uint64_t key, uint64_t kind, HandleEntry** entry) {
    Shard& shard = ShardOf(key);
    Hold<Lock> hold(shard.lock);
    HandleEntry* e = Find(shard, key, kind);
    if (!e) return Withdrawal::kNotFound;
    for (const Call* c = tInnermost; c; c = c->outer_) {
        if (c->key_ == key) return Withdrawal::kOwnCall;
    }
    Unlink(shard, e);
    // Under the lock that the last call's notification takes: it can't
    // come between the test and the wait.
    e->calls_.fetch_or(HandleEntry::kWithdrawn, std::memory_order_acq_rel);
    shard.callEnded.Wait(shard.lock, [e] {
        return e->calls_.load(std::memory_order_acquire) == HandleEntry::kWithdrawn;
    });
    *entry = e;
    return Withdrawal::kDone;
}

size_t HandleTable::LiveCount() {
    size_t n = 0;
    for (Shard& shard : shards_) {
        Hold<Lock> hold(shard.lock);
        for (HandleEntry* head : shard.buckets) {
            for (HandleEntry* e = head; e; e = e->next_) ++n;
        }
    }
    return n;
}

}  // namespace ts188

// The one boundary that every exported function goes through: no exception
// leaves the library, an object is never lost on the way in or out, and a
// handle is looked up in the table of live objects before anything is
// touched.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "base/result_codes.h"
#include "platform/handle_table.h"

namespace ts188 {

// Runs an exported function's body; any exception (memory that can't be had,
// first of all) becomes E_FAIL.
template <typename Body>
long GuardedCall(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return E_FAIL;
    }
}

// Each object type names its kind by specialising HandleTag (kValue): a
// handle of one kind given to a function of another is not found.
template <typename T>
struct HandleTag;

// An object as the handle table holds it: the table's entry, then the object.
template <typename T>
struct TaggedObject : HandleEntry {
    template <typename... Args>
    explicit TaggedObject(Args&&... args) : object(std::forward<Args>(args)...) {}
    T object;
};

// A handle is the key of its object in the table, never its address.
static_assert(sizeof(void*) >= sizeof(uint64_t), "handles carry 64-bit keys");
inline uint64_t KeyOf(const void* handle) { return reinterpret_cast<uintptr_t>(handle); }
inline void* HandleOf(uint64_t key) { return reinterpret_cast<void*>(static_cast<uintptr_t>(key)); }

// Frame of a create function. The frame owns the object until `open` has
// succeeded and the handle is handed out: an object whose construction or
// opening step fails, or throws halfway, is deleted, and its destructor
// closes whatever was opened. *handle is written only on success.
template <typename T, typename Open, typename... Args>
long GuardedCreate(void** handle, Open&& open, Args&&... args) noexcept {
    if (!handle) return E_POINTER;
    return GuardedCall([&]() -> long {
        std::unique_ptr<TaggedObject<T>> tagged(new TaggedObject<T>(std::forward<Args>(args)...));
        if (open(tagged->object) < 0) return E_FAIL;
        *handle = HandleOf(HandleTable::Shared().Insert(tagged.release(), HandleTag<T>::kValue));
        return kOk;
    });
}

// Frame of a function on an existing object: E_FAIL for a handle that is
// not a live object of this kind. While the body runs the object is counted
// as in use, so a destroy on another thread waits for it.
template <typename T, typename Body>
long GuardedUse(void* handle, Body&& body) noexcept {
    if (!handle) return E_POINTER;
    const HandleTable::Call call(HandleTable::Shared(), KeyOf(handle), HandleTag<T>::kValue);
    if (!call.Found()) return E_FAIL;
    TaggedObject<T>* tagged = static_cast<TaggedObject<T>*>(call.Entry());
    return GuardedCall([&]() -> long { return body(tagged->object); });
}

// Frame of a destroy function: takes the object out of the table (no call
// starts on it afterwards) and waits for the calls in flight on it, then runs
// the finishing step and frees the object (its destructor closes what is
// still open) even when the step threw. From inside a call on the same
// object (a callback) it is refused: that call could never end first.
template <typename T, typename Finish>
long GuardedDestroy(void* handle, Finish&& finish) noexcept {
    if (!handle) return E_POINTER;
    HandleEntry* entry = nullptr;
    if (HandleTable::Shared().Withdraw(KeyOf(handle), HandleTag<T>::kValue, &entry) !=
        HandleTable::Withdrawal::kDone)
        return E_FAIL;  // another kind, destroyed already, or our own call: nothing freed
    const std::unique_ptr<TaggedObject<T>> owner(static_cast<TaggedObject<T>*>(entry));
    return GuardedCall([&]() -> long { return finish(owner->object); });
}

}  // namespace ts188

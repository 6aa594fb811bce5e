// The one boundary that every exported function goes through: no exception
// leaves the library, and an object is never lost on the way in or out.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "base/result_codes.h"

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

// What a handle points to: a tag naming the kind of object, then the object.
// Every exported function reads the tag first, so a handle of another family
// is refused exactly, and a destroyed one (its tag is cleared before the
// memory goes back) in most cases. Each object type names its tag by
// specialising HandleTag.
template <typename T>
struct HandleTag;

template <typename T>
struct TaggedObject {
    template <typename... Args>
    explicit TaggedObject(Args&&... args) : object(std::forward<Args>(args)...) {}
    ~TaggedObject() { static_cast<volatile uint64_t&>(tag) = 0; }
    TaggedObject(const TaggedObject&) = delete;
    TaggedObject& operator=(const TaggedObject&) = delete;

    uint64_t tag = HandleTag<T>::kValue;  // first: every kind's tag sits at the handle
    T object;
};

// The tag at a handle the host gave us. The handle may be of another kind or
// already freed: this read is the deliberate best-effort test of that, so the
// sanitizers are told to let it be.
#if defined(__GNUC__) || defined(__clang__)
__attribute__((no_sanitize("address", "undefined", "thread")))
#endif
inline uint64_t
HandleTagAt(const void* handle) {
    return *static_cast<const volatile uint64_t*>(handle);
}

template <typename T>
TaggedObject<T>* TaggedHandle(void* handle) {
    if (HandleTagAt(handle) != HandleTag<T>::kValue) return nullptr;
    return static_cast<TaggedObject<T>*>(handle);
}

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
        *handle = tagged.release();
        return kOk;
    });
}

// Frame of a function on an existing object: E_FAIL for a handle that is
// not a live object of this kind.
template <typename T, typename Body>
long GuardedUse(void* handle, Body&& body) noexcept {
    if (!handle) return E_POINTER;
    TaggedObject<T>* tagged = TaggedHandle<T>(handle);
    if (!tagged) return E_FAIL;
    return GuardedCall([&]() -> long { return body(tagged->object); });
}

// Frame of a destroy function: runs the finishing step, then frees the object
// (its destructor closes what is still open) even when the step threw.
template <typename T, typename Finish>
long GuardedDestroy(void* handle, Finish&& finish) noexcept {
    if (!handle) return E_POINTER;
    TaggedObject<T>* tagged = TaggedHandle<T>(handle);
    if (!tagged) return E_FAIL;  // another kind, or destroyed already: nothing freed
    const std::unique_ptr<TaggedObject<T>> owner(tagged);
    return GuardedCall([&]() -> long { return finish(owner->object); });
}

}  // namespace ts188

// The one boundary that every exported function goes through: no exception
// leaves the library, and an object is never lost on the way in or out.
#pragma once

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

// Frame of a create function. The frame owns the object until `open` has
// succeeded and the handle is handed out: an object whose construction or
// opening step fails, or throws halfway, is deleted, and its destructor
// closes whatever was opened. *handle is written only on success.
template <typename T, typename Open, typename... Args>
long GuardedCreate(void** handle, Open&& open, Args&&... args) noexcept {
    if (!handle) return E_POINTER;
    return GuardedCall([&]() -> long {
        std::unique_ptr<T> object(new T(std::forward<Args>(args)...));
        if (open(*object) < 0) return E_FAIL;
        *handle = object.release();
        return kOk;
    });
}

// Frame of a function on an existing object.
template <typename T, typename Body>
long GuardedUse(void* handle, Body&& body) noexcept {
    if (!handle) return E_POINTER;
    return GuardedCall([&]() -> long { return body(*static_cast<T*>(handle)); });
}

// Frame of a destroy function: runs the finishing step, then frees the object
// (its destructor closes what is still open) even when the step threw.
template <typename T, typename Finish>
long GuardedDestroy(void* handle, Finish&& finish) noexcept {
    if (!handle) return E_POINTER;
    const std::unique_ptr<T> object(static_cast<T*>(handle));
    return GuardedCall([&]() -> long { return finish(*object); });
}

}  // namespace ts188

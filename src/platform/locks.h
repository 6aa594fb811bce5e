// Locks of the library's objects. Standard C++ gives us what the objects need
// on every platform: a plain lock and one that its owner may enter again.
#pragma once

#include <mutex>

namespace ts188 {

using Lock = std::mutex;
using RecursiveLock = std::recursive_mutex;

template <typename L>
using Hold = std::lock_guard<L>;

}  // namespace ts188

/*
 * Registers a child-side fork handler through pthread_atfork, with no prepare or parent handler.
 */
#include "platform/after_fork.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace ts188 {

bool ResetInChildAfterFork(void (*reset)()) {
#if defined(_WIN32)
    (void)reset;
    return true;
#else
    return pthread_atfork(nullptr, nullptr, reset) == 0;
#endif
}

}  // namespace ts188

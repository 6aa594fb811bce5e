// Which lock guards what, written so that clang checks it (-Wthread-safety).
// Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define TS188_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
// Expands to nothing, so an annotation can't change behaviour, and a locking mistake goes
// unnoticed in builds without clang.
#define TS188_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) TS188_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY TS188_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) TS188_THREAD_ATTRIBUTE(guarded_by(x))
// Guards the data a pointer points to, while GUARDED_BY guards the pointer itself.
#define PT_GUARDED_BY(x) TS188_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TS188_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TS188_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TS188_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TS188_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TS188_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken.
#define TRY_ACQUIRE(...) TS188_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TS188_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TS188_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) TS188_THREAD_ATTRIBUTE(lock_returned(x))
// Switches the check off inside one function, whose locking must then be verified by hand.
#define NO_THREAD_SAFETY_ANALYSIS TS188_THREAD_ATTRIBUTE(no_thread_safety_analysis)

#pragma once
// Lock rules the compiler checks: clang's thread-safety analysis (-Wthread-safety) reads these
// attributes and refuses a read of a guarded member without its lock, a call that needs a lock
// its caller does not hold, or a lock taken twice. GCC does not know them, so they are empty
// there; the fuzzers' clang build checks them.
//
//   class Store {
//     void Put(int v) LW_EXCLUDES(mu_) {
//       base::MutexLock lock(mu_);
//       putLocked(v);
//     }
//     void putLocked(int v) LW_REQUIRES(mu_) { values_.push_back(v); }
//     base::Mutex mu_;
//     std::vector<int> values_ LW_GUARDED_BY(mu_);
//   };
//
// The mutexes and locks that carry them are base/mutex.h's: libstdc++'s own have none.

#if defined(__clang__)
#define LW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LW_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a mutex), named in the analysis's messages.
#define LW_CAPABILITY(name) LW_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock from their construction to their destruction.
#define LW_SCOPED_CAPABILITY LW_THREAD_ANNOTATION(scoped_lockable)
// A member read and written only while the lock is held (shared for a read of a shared lock).
#define LW_GUARDED_BY(x) LW_THREAD_ANNOTATION(guarded_by(x))
// A function its caller calls with the lock held, exclusively or shared.
#define LW_REQUIRES(...) LW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define LW_REQUIRES_SHARED(...) LW_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// A function that takes the lock and returns holding it, exclusively or shared.
#define LW_ACQUIRE(...) LW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define LW_ACQUIRE_SHARED(...) LW_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// A function that lets the lock go, however it was held.
#define LW_RELEASE(...) LW_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// A function that takes the lock when it returns `result`.
#define LW_TRY_ACQUIRE(...) LW_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function its caller must not call with the lock held: it takes the lock itself.
#define LW_EXCLUDES(...) LW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function after which the lock counts as held, exclusively or shared: a check that the caller
// holds it.
#define LW_ASSERT_CAPABILITY(x) LW_THREAD_ANNOTATION(assert_capability(x))
#define LW_ASSERT_SHARED_CAPABILITY(x) LW_THREAD_ANNOTATION(assert_shared_capability(x))
// A function that returns the lock it names.
#define LW_RETURN_CAPABILITY(x) LW_THREAD_ANNOTATION(lock_returned(x))
// A function the analysis leaves out: its locking is beyond what it can follow (say why).
#define LW_NO_THREAD_SAFETY_ANALYSIS LW_THREAD_ANNOTATION(no_thread_safety_analysis)

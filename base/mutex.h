#pragma once
// The mutexes and locks of the service, as the standard library's but known to clang's
// thread-safety analysis (base/thread_annotations.h), which libstdc++'s are not: a member
// LW_GUARDED_BY(mu_) is then read only under a lock of mu_, or the clang build fails.
//
//   base::Mutex mu_;
//   std::condition_variable cv_;
//   bool ready_ LW_GUARDED_BY(mu_) = false;
//
//   { base::MutexLock lock(mu_); ready_ = true; }
//   cv_.notify_all();
//   base::UniqueLock lock(mu_);
//   cv_.wait(lock.native(), [&] { mu_.AssertHeld(); return ready_; });
//
// A wait's predicate runs under the lock, but the analysis reads a lambda as a function of its
// own: AssertHeld says what holds there. Each type is as thread-safe as the standard one it wraps.
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace base {

class LW_CAPABILITY("mutex") Mutex {
 public:
  void lock() LW_ACQUIRE() { mu_.lock(); }
  void unlock() LW_RELEASE() { mu_.unlock(); }
  bool try_lock() LW_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Where the lock is held and the analysis cannot see it: a wait's predicate.
  void AssertHeld() const LW_ASSERT_CAPABILITY(this) {}
  // For a std::unique_lock that a condition variable waits with (see UniqueLock).
  std::mutex& native() LW_RETURN_CAPABILITY(this) { return mu_; }

 private:
  std::mutex mu_;
};

class LW_CAPABILITY("shared mutex") SharedMutex {
 public:
  void lock() LW_ACQUIRE() { mu_.lock(); }
  void unlock() LW_RELEASE() { mu_.unlock(); }
  void lock_shared() LW_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() LW_RELEASE() { mu_.unlock_shared(); }
  void AssertHeld() const LW_ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const LW_ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex or SharedMutex, exclusively, for its scope, or until unlock.
template <class M>
class LW_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& mu) LW_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() LW_RELEASE() {
    if (held_) mu_.unlock();
  }
  // A stretch of the scope without the lock (a start that holds nobody up), and its end.
  void unlock() LW_RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() LW_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  M& mu_;
  bool held_ = true;
};

// Holds a SharedMutex, shared, for its scope.
class LW_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) LW_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;
  ~ReaderLock() LW_RELEASE() { mu_.unlock_shared(); }

 private:
  SharedMutex& mu_;
};

// Holds a Mutex as std::unique_lock does, for a condition variable's wait (native()), which lets
// it go and takes it again before it returns, or for a stretch without it (unlock, lock).
class LW_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) LW_ACQUIRE(mu) : lock_(mu.native()) {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;
  ~UniqueLock() LW_RELEASE() {}
  void lock() LW_ACQUIRE() { lock_.lock(); }
  void unlock() LW_RELEASE() { lock_.unlock(); }
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace base

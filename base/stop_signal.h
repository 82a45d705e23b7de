#pragma once
// A stop that is requested once per run and renewed for the next one: the application's stop as
// the waits of its parts see it. The application requests it before it stops anything, so that a
// wait for a device's confirmation, a cloud's answer or a pause ends at once instead of holding
// the stop for its time-out.
//
//   auto stop = std::make_shared<base::StopSignal>();
//   waiter.Get(stop->Token());          // returns at once after stop->Request()
//   base::EitherStop both(stop->Token(), callerStop);
//   waiter.Get(both.Token());           // ends at whichever stop comes first
//   stop->Renew();                      // the next run: tokens taken from now on are fresh
//
// A token taken before Renew keeps its request; take the token when the wait begins, not when
// the waiting object is built. Thread-safe. A pause that a stop ends is the environment's
// (base/environment.h): env.SleepFor(30s, token).
#include <mutex>
#include <stop_token>
#include <utility>

#include "base/mutex.h"

namespace base {

class StopSignal {
 public:
  std::stop_token Token() const {
    MutexLock lock(mu_);
    return source_.get_token();
  }

  bool Requested() const {
    MutexLock lock(mu_);
    return source_.stop_requested();
  }

  // Ends every wait on a token of this run; the waits' callbacks run on the calling thread.
  void Request() {
    std::stop_source source;
    {
      MutexLock lock(mu_);
      source = source_;
    }
    source.request_stop();  // outside the lock: a callback may take a token
  }

  // A requested signal becomes a fresh one; an unrequested one stays as it is.
  void Renew() {
    MutexLock lock(mu_);
    if (source_.stop_requested()) source_ = std::stop_source();
  }

 private:
  mutable Mutex mu_;
  std::stop_source source_ LW_GUARDED_BY(mu_);
};

// A token that is stopped as soon as either of two is. It may go while one of the two is being
// requested: the destruction of a std::stop_callback waits for its callback to return.
class EitherStop {
 public:
  EitherStop(std::stop_token a, std::stop_token b)
      : a_(std::move(a), Forward{&source_}), b_(std::move(b), Forward{&source_}) {}
  EitherStop(const EitherStop&) = delete;
  EitherStop& operator=(const EitherStop&) = delete;

  std::stop_token Token() const { return source_.get_token(); }

 private:
  struct Forward {
    std::stop_source* to;
    void operator()() const noexcept { to->request_stop(); }
  };

  std::stop_source source_;  // first: the callbacks below forward to it
  std::stop_callback<Forward> a_;
  std::stop_callback<Forward> b_;
};

}  // namespace base

#pragma once
// A bounded multi-producer multi-consumer queue: the channels between the system's threads.
//
//   BoundedQueue<Message> q(env, 10);
//   if (!q.PushFor(msg, 10s)) log::Error("queue full");
//   while (auto m = q.Pop(stop)) Handle(*m);
//
// Close wakes every waiter: pushes then fail, pops drain what is left and then return nullopt.
// The waits with a time-out or deadline go through the environment, so they end at once when the
// service stops and a simulated environment moves their time; the waits without one wait for
// another thread alone and end at the caller's stop or the close. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/environment.h"

namespace base {

template <typename T>
class BoundedQueue {
 public:
  // `env` outlives the queue.
  BoundedQueue(Environment& env, std::size_t capacity)
      : capacity_(capacity), notEmptyTimed_(env), notFullTimed_(env) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Puts the value in when there is room now; false when full or closed.
  bool TryPush(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    NotifyNotEmpty();
    return true;
  }

  // Waits up to `timeout` for room; false when it stays full, the queue is closed or the service
  // stops.
  bool PushFor(T value, Duration timeout) {
    {
      std::unique_lock lock(mu_);
      if (!notFullTimed_.WaitFor(lock, timeout, {},
                                 [&] { return closed_ || items_.size() < capacity_; }) ||
          closed_) {
        return false;
      }
      items_.push_back(std::move(value));
    }
    NotifyNotEmpty();
    return true;
  }

  // Waits until there is room, the queue is closed or `stop` is requested.
  bool Push(T value, std::stop_token stop = {}) {
    const std::stop_callback wake(stop, [this] { WakeAll(notFull_); });
    {
      std::unique_lock lock(mu_);
      notFull_.wait(lock,
                    [&] { return closed_ || items_.size() < capacity_ || stop.stop_requested(); });
      if (closed_) return false;
      if (stop.stop_requested()) {
        // A wake-up meant for a pusher may have landed here; pass it on.
        if (items_.size() < capacity_) notFull_.notify_one();
        return false;
      }
      items_.push_back(std::move(value));
    }
    NotifyNotEmpty();
    return true;
  }

  std::optional<T> TryPop() {
    std::optional<T> out;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    NotifyNotFull();
    return out;
  }

  // Waits for a value; nullopt once the queue is closed and drained or `stop` is requested.
  std::optional<T> Pop(std::stop_token stop = {}) {
    std::optional<T> out;
    if (!PopWith(stop, [&](T& value) {
          out.emplace(std::move(value));
          return true;
        }))
      return std::nullopt;
    return out;
  }

  // Waits for a value and offers the first to `take(T&)` under the queue's lock: it moves the
  // value out and returns true, or returns false to leave it first in the queue. Several threads
  // taking this way take the values in queue order, also with what `take` does with them. False
  // when `take` left the value (no other popper is woken for it: the caller comes back), once the
  // queue is closed and drained, or when `stop` is requested.
  template <typename Take>
  bool PopWith(const std::stop_token& stop, Take take) {
    const std::stop_callback wake(stop, [this] { WakeAll(notEmpty_); });
    {
      std::unique_lock lock(mu_);
      notEmpty_.wait(lock, [&] { return closed_ || !items_.empty() || stop.stop_requested(); });
      if (items_.empty()) return false;
      if (stop.stop_requested()) {
        // A wake-up meant for a popper may have landed here; pass it on.
        notEmpty_.notify_one();
        return false;
      }
      // A value left stays with its wake-up spent: the caller comes back for it.
      if (!take(items_.front())) return false;
      items_.pop_front();
    }
    NotifyNotFull();
    return true;
  }

  // Offers the first value to `take(T&)` as PopWith does, without waiting: false when the queue
  // is empty or `take` left the value.
  template <typename Take>
  bool TryPopWith(Take take) {
    {
      std::lock_guard lock(mu_);
      if (items_.empty() || !take(items_.front())) return false;
      items_.pop_front();
    }
    NotifyNotFull();
    return true;
  }

  // Waits up to `timeout` for a value; nullopt on time-out, once closed and drained, or when the
  // service stops.
  std::optional<T> PopFor(Duration timeout) {
    return PopAfter(
        [&](auto& lock, auto ready) { notEmptyTimed_.WaitFor(lock, timeout, {}, ready); },
        std::stop_token{});
  }

  // Waits until `deadline` for a value; nullopt on time-out, once closed and drained, or when
  // `stop` is requested or the service stops. The last time point waits without end.
  std::optional<T> PopUntil(SteadyTime deadline, std::stop_token stop = {}) {
    return PopAfter(
        [&](auto& lock, auto ready) { notEmptyTimed_.WaitUntil(lock, deadline, stop, ready); },
        stop);
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
    notEmptyTimed_.NotifyAll();
    notFullTimed_.NotifyAll();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  // Pops after `wait(lock, ready)` has returned; nothing once `stop` is requested.
  template <typename Wait>
  std::optional<T> PopAfter(Wait wait, const std::stop_token& stop) {
    std::optional<T> out;
    {
      std::unique_lock lock(mu_);
      wait(lock, [&] { return closed_ || !items_.empty(); });
      if (items_.empty()) return std::nullopt;
      if (stop.stop_requested()) {
        // A wake-up meant for a popper may have landed here; pass it on.
        notEmpty_.notify_one();
        return std::nullopt;
      }
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    NotifyNotFull();
    return out;
  }

  // A stop's wake-up takes the lock, so that it cannot fall between a waiter's look at its stop
  // and its sleep. No call holds the lock while it requests a stop, and the callback is gone
  // before its call takes the lock.
  void WakeAll(std::condition_variable& cv) {
    { std::lock_guard lock(mu_); }
    cv.notify_all();
  }

  void NotifyNotEmpty() {
    notEmpty_.notify_one();
    notEmptyTimed_.NotifyAll();
  }
  void NotifyNotFull() {
    notFull_.notify_one();
    notFullTimed_.NotifyAll();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  // The waits without a deadline. Plain condition variables: a notify of the _any kind holds an
  // inner mutex that the woken thread runs into at once, a second sleep and wake-up on every
  // value handed over.
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  // The waits with one, through the environment.
  Condition notEmptyTimed_;
  Condition notFullTimed_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace base

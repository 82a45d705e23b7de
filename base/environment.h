#pragma once
// The service's environment: the wall clock, the steady clock, every wait its parts make, the
// threads that make them, and the service's one stop. A component takes it in its constructor and
// never reads a clock, sleeps or waits with a deadline on its own, so that a test can replay hours
// in seconds by handing it a simulated environment.
//
//   auto env = base::NewSystemEnvironment();        // the running service: the operating system
//   base::Condition ready(*env);
//   std::unique_lock lock(mu);
//   if (!ready.WaitFor(lock, 10s, stop, [&] { return confirmed; })) ...   // timed out or stopped
//   env->SleepFor(30s, stop);                       // false when a stop came first
//   env->Stop().Request();                          // ends every wait at once
//
//   SimulatedEnvironment sim(Time::Date(2024, 1, 10, 0, 0, 0, 0, Zone::UTC()),
//                            SimulatedEnvironment::Advancing::kByHand);
//   auto worker = sim.StartThread([&](std::stop_token st) { ... sim.SleepFor(1h, st) ... });
//   sim.Advance(24h);   // a day, in steps from one deadline to the next
//
// Time is two clocks that move together: the wall clock (Now(), in the local zone: readings,
// spans, prices, log lines) and the steady clock (SteadyNow(): time-outs, intervals, ages), which
// never steps when the hub sets its time. Every wait ends at its deadline, at the caller's stop or
// at the environment's stop, whichever comes first; the environment's stop is taken when the wait
// begins, so a StopSignal renewed for the next run leaves the waits of that run alone.
//
// Thread-safe. The environment outlives every component and thread that waits on it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/stop_signal.h"
#include "base/time.h"

namespace base {

using SteadyTime = std::chrono::steady_clock::time_point;

// `from` plus `d`, or the last time point when that lies beyond the clock's range: the durations
// that settings accept reach the largest one, and a wrapped deadline would fall in the past.
SteadyTime DeadlineAfter(SteadyTime from, Duration d);

class Environment;

// A condition variable whose waits go through an environment, so that a simulated one knows who
// waits and for how long. A waiter's state is changed under the mutex its lock holds, and
// NotifyAll follows the change.
class Condition {
 public:
  explicit Condition(Environment& env);
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  void NotifyAll();

  // Waits until `ready()` holds, `deadline` passes or a stop comes; returns `ready()`. The last
  // time point waits without end.
  template <class Ready>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                 const std::stop_token& stop, Ready ready);
  template <class Ready>
  bool WaitFor(std::unique_lock<std::mutex>& lock, Duration timeout, const std::stop_token& stop,
               Ready ready);
  template <class Ready>
  bool Wait(std::unique_lock<std::mutex>& lock, const std::stop_token& stop, Ready ready) {
    return WaitUntil(lock, SteadyTime::max(), stop, std::move(ready));
  }
  // The same under a base::Mutex; `ready` runs under it (Mutex::AssertHeld).
  template <class Ready>
  bool WaitUntil(UniqueLock& lock, SteadyTime deadline, const std::stop_token& stop, Ready ready) {
    return WaitUntil(lock.native(), deadline, stop, std::move(ready));
  }
  template <class Ready>
  bool WaitFor(UniqueLock& lock, Duration timeout, const std::stop_token& stop, Ready ready) {
    return WaitFor(lock.native(), timeout, stop, std::move(ready));
  }
  template <class Ready>
  bool Wait(UniqueLock& lock, const std::stop_token& stop, Ready ready) {
    return Wait(lock.native(), stop, std::move(ready));
  }

  struct State {
    Mutex mu;
    std::condition_variable_any cv;  // a simulated environment's waits
    std::condition_variable plain;   // the operating system's
    std::uint64_t notified LW_GUARDED_BY(mu) = 0;
  };

 private:
  Environment& env_;
  const std::shared_ptr<State> state_;  // shared with a simulated environment's wake-ups
};

class Environment : public Clock {
 public:
  // The wall clock, in the local zone.
  Time Now() const override = 0;
  virtual SteadyTime SteadyNow() const = 0;

  // The service's stop: requested once when the service stops, renewed for a next run.
  StopSignal& Stop() { return stop_; }

  // Sleeps until `deadline`; false when a stop came first.
  bool SleepUntil(SteadyTime deadline, const std::stop_token& stop);
  bool SleepFor(Duration d, const std::stop_token& stop);

  // Starts `body` on a thread of its own; a simulated environment counts the thread as one whose
  // waits hold time back from its start to its end.
  virtual std::jthread StartThread(std::function<void(std::stop_token)> body);

 protected:
  friend class Condition;
  // One wait of a Condition: returns `ready()` once it holds, the deadline passed or `stop` (the
  // caller's and the environment's together) was requested.
  virtual bool Wait(const std::shared_ptr<Condition::State>& state,
                    std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                    const std::stop_token& stop, const std::function<bool()>& ready) = 0;
  virtual void Notify(const std::shared_ptr<Condition::State>& state) = 0;

 private:
  StopSignal stop_;
};

// The operating system's clocks and waits.
std::unique_ptr<Environment> NewSystemEnvironment();
// The operating system's steady clock and waits under the wall clock `wall`, which outlives it:
// for a test that sets a fake wall clock by hand while the waits keep real time.
std::unique_ptr<Environment> NewSystemEnvironmentWithWallClock(const Clock& wall);

// An environment whose time moves only when every thread it counts is waiting on it, or when a
// test moves it (its wall clock keeps the zone of `start`): then it jumps to the earliest deadline,
// wakes the waits that were due and waits for them to wait again. It counts the threads started
// through it, and any other thread for as long as it waits. A counted thread that blocks elsewhere
// (a plain mutex, network I/O) holds time still until it returns.
class SimulatedEnvironment final : public Environment {
 public:
  enum class Advancing { kWhenIdle, kByHand };
  struct Sim;
  explicit SimulatedEnvironment(Time start, Advancing advancing = Advancing::kWhenIdle);
  ~SimulatedEnvironment() override;

  Time Now() const override;
  SteadyTime SteadyNow() const override;
  std::jthread StartThread(std::function<void(std::stop_token)> body) override;

  // Holds time still for its lifetime, as a counted thread that is not waiting: a test starts its
  // threads under one, so that the first to wait does not see time move before the others exist.
  class Hold {
   public:
    explicit Hold(SimulatedEnvironment& env);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    const std::shared_ptr<Sim> sim_;
  };

  // Moves time forward by `d`, through every deadline on the way, each after the threads woken
  // by the one before have settled; returns when they have settled at the end (or at a stop).
  void Advance(Duration d);

 protected:
  bool Wait(const std::shared_ptr<Condition::State>& state, std::unique_lock<std::mutex>& lock,
            SteadyTime deadline, const std::stop_token& stop,
            const std::function<bool()>& ready) override;
  void Notify(const std::shared_ptr<Condition::State>& state) override;

 private:
  const std::shared_ptr<Sim> sim_;  // shared with the threads it counts, which may end after it
  std::jthread clock_;              // kWhenIdle: moves time when every counted thread waits
};

// Ticks at whole multiples of `interval` after it was made. A tick that fell while the caller was
// busy is taken at once and the later ones are lost, so a slow caller never runs in a burst.
//
//   base::Ticker ticker(env, 30s);
//   do Guard(); while (ticker.Next(stop));
class Ticker {
 public:
  // `interval` is above zero.
  Ticker(Environment& env, Duration interval);
  // Waits for the next tick; false when a stop came first.
  bool Next(const std::stop_token& stop);

 private:
  Environment& env_;
  const Duration interval_;
  const SteadyTime origin_;
  std::int64_t tick_ = 1;
};

template <class Ready>
bool Condition::WaitUntil(std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                          const std::stop_token& stop, Ready ready) {
  if (ready()) return true;
  return env_.Wait(state_, lock, deadline, stop, std::function<bool()>(std::move(ready)));
}

template <class Ready>
bool Condition::WaitFor(std::unique_lock<std::mutex>& lock, Duration timeout,
                        const std::stop_token& stop, Ready ready) {
  return WaitUntil(lock, DeadlineAfter(env_.SteadyNow(), timeout), stop, std::move(ready));
}

}  // namespace base

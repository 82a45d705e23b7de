#include "base/environment.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

namespace base {

SteadyTime DeadlineAfter(SteadyTime from, Duration d) {
  SteadyTime::rep at = 0;
  if (__builtin_add_overflow(from.time_since_epoch().count(),
                             std::chrono::duration_cast<SteadyTime::duration>(d).count(), &at)) {
    return d < Duration::zero() ? SteadyTime::min() : SteadyTime::max();
  }
  return SteadyTime(SteadyTime::duration(at));
}

Condition::Condition(Environment& env) : env_(env), state_(std::make_shared<State>()) {}

void Condition::NotifyAll() { env_.Notify(state_); }

bool Environment::SleepUntil(SteadyTime deadline, const std::stop_token& stop) {
  const auto serviceStop = stop_.Token();
  std::mutex mu;
  Condition never(*this);  // nothing notifies it: the wait ends at the deadline or a stop
  std::unique_lock lock(mu);
  never.WaitUntil(lock, deadline, stop, [] { return false; });
  return !stop.stop_requested() && !serviceStop.stop_requested();
}

bool Environment::SleepFor(Duration d, const std::stop_token& stop) {
  return SleepUntil(DeadlineAfter(SteadyNow(), d), stop);
}

std::jthread Environment::StartThread(std::function<void(std::stop_token)> body) {
  return std::jthread(std::move(body));
}

namespace {

class SystemEnvironment final : public Environment {
 public:
  explicit SystemEnvironment(const Clock* wall) : wall_(wall) {}
  Time Now() const override {
    return wall_ ? wall_->Now() : Time::FromSys(std::chrono::system_clock::now(), Zone::Local());
  }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }

 protected:
  // A waiter sleeps on the condition's own mutex, let go of by a notifier before it wakes anyone:
  // the _any condition variable holds an inner mutex across its notify, which the woken thread
  // runs into at once, a second sleep and wake-up on every value handed over between threads.
  // The waiter takes that mutex before it lets go of the caller's lock, and a notifier after it
  // changed what the waiter waits for under that lock, so no notification falls between the
  // waiter's look and its sleep; a stop's wake-up takes it too.
  bool Wait(const std::shared_ptr<Condition::State>& state, std::unique_lock<std::mutex>& lock,
            SteadyTime deadline, const std::stop_token& stop,
            const std::function<bool()>& ready) override {
    const std::stop_token serviceStop = Stop().Token();
    auto wake = [&state] {
      { MutexLock inner(state->mu); }
      state->plain.notify_all();
    };
    const std::stop_callback onServiceStop(serviceStop, wake);
    const std::stop_callback onStop(stop, wake);
    const auto stopped = [&] { return serviceStop.stop_requested() || stop.stop_requested(); };
    for (;;) {
      if (ready()) return true;
      if (stopped()) return false;
      UniqueLock inner(state->mu);
      const auto seen = state->notified;
      lock.unlock();
      const auto woken = [&] {
        state->mu.AssertHeld();
        return state->notified != seen || stopped();
      };
      // The last time point stands for a wait without end; the timed wait's arithmetic would
      // overflow on it and return at once.
      const bool inTime = deadline == SteadyTime::max()
                              ? (state->plain.wait(inner.native(), woken), true)
                              : state->plain.wait_until(inner.native(), deadline, woken);
      inner.unlock();
      lock.lock();
      if (!inTime) return ready();
    }
  }
  void Notify(const std::shared_ptr<Condition::State>& state) override {
    {
      MutexLock inner(state->mu);
      ++state->notified;
    }
    state->plain.notify_all();
  }

 private:
  const Clock* const wall_;  // null: the operating system's
};

}  // namespace

std::unique_ptr<Environment> NewSystemEnvironment() {
  return std::make_unique<SystemEnvironment>(nullptr);
}

std::unique_ptr<Environment> NewSystemEnvironmentWithWallClock(const Clock& wall) {
  return std::make_unique<SystemEnvironment>(&wall);
}

// The simulated time and who waits on it. A waiter locks its condition's mutex before this one,
// so a wake-up takes the condition's mutex only after letting go of this one.
struct SimulatedEnvironment::Sim {
  struct Waiter {
    std::shared_ptr<Condition::State> state;
    SteadyTime deadline;
    bool counted = false;          // its thread was started here, so it is counted already
    bool released = false;         // woken by time or a notification: running again
    std::atomic<bool> due{false};  // its deadline came; read under its condition's mutex
  };

  Mutex mu;
  std::condition_variable changed;  // a count or the list of waiters changed
  SteadyTime now LW_GUARDED_BY(mu);
  const SteadyTime steadyStart;
  Time wallStart;
  int threads LW_GUARDED_BY(mu) = 0;  // counted threads alive, and other threads while they wait
  int waiting LW_GUARDED_BY(mu) = 0;  // of those, the ones waiting and not released
  std::vector<std::shared_ptr<Waiter>> waiters LW_GUARDED_BY(mu);
  bool quit LW_GUARDED_BY(mu) = false;

  // Before any other thread can see it.
  Sim(SteadyTime start, Time wall) LW_NO_THREAD_SAFETY_ANALYSIS : now(start),
                                                                  steadyStart(start),
                                                                  wallStart(std::move(wall)) {}

  bool Settled() const LW_REQUIRES(mu) { return waiting == threads; }

  std::optional<SteadyTime> NextDeadline() const LW_REQUIRES(mu) {
    std::optional<SteadyTime> next;
    for (const auto& w : waiters) {
      if (!w->released && w->deadline != SteadyTime::max() && (!next || w->deadline < *next)) {
        next = w->deadline;
      }
    }
    return next;
  }

  // Moves to the earliest deadline, or to `limit` when that comes first, and releases the waiters
  // that are due there; the caller wakes them once it has let go of mu.
  std::vector<std::shared_ptr<Waiter>> MoveTo(SteadyTime limit) LW_REQUIRES(mu) {
    const auto next = NextDeadline();
    now = std::max(now, next ? std::min(*next, limit) : limit);
    std::vector<std::shared_ptr<Waiter>> due;
    for (const auto& w : waiters) {
      if (!w->released && w->deadline <= now) {
        w->released = true;
        w->due = true;
        --waiting;
        due.push_back(w);
      }
    }
    return due;
  }

  static void Wake(const std::vector<std::shared_ptr<Waiter>>& due) {
    for (const auto& w : due) {
      // Taking the condition's mutex puts the wake-up after the waiter's last look at `due`: it
      // holds that mutex from the look until its wait has begun.
      { MutexLock inner(w->state->mu); }
      w->state->cv.notify_all();
    }
  }
};

namespace {
thread_local const SimulatedEnvironment::Sim* t_countedBy = nullptr;
// Simulated steady time starts a year after the clock's epoch, so that a default time point
// stays in the past as it does on a running machine.
constexpr SteadyTime kSimulatedStart{std::chrono::hours(24 * 365)};
}  // namespace

SimulatedEnvironment::SimulatedEnvironment(Time start, Advancing advancing)
    : sim_(std::make_shared<Sim>(kSimulatedStart, std::move(start))) {
  if (advancing != Advancing::kWhenIdle) return;
  clock_ = std::jthread([sim = sim_] {
    UniqueLock lock(sim->mu);
    for (;;) {
      sim->changed.wait(lock.native(), [&] {
        sim->mu.AssertHeld();
        return sim->quit || (sim->Settled() && sim->NextDeadline());
      });
      if (sim->quit) return;
      auto due = sim->MoveTo(SteadyTime::max());
      lock.unlock();
      Sim::Wake(due);
      lock.lock();
    }
  });
}

SimulatedEnvironment::~SimulatedEnvironment() {
  {
    MutexLock lock(sim_->mu);
    sim_->quit = true;
  }
  sim_->changed.notify_all();
}

Time SimulatedEnvironment::Now() const {
  MutexLock lock(sim_->mu);
  return sim_->wallStart.Add(sim_->now - sim_->steadyStart);
}

SteadyTime SimulatedEnvironment::SteadyNow() const {
  MutexLock lock(sim_->mu);
  return sim_->now;
}

std::jthread SimulatedEnvironment::StartThread(std::function<void(std::stop_token)> body) {
  {
    // Counted before it exists, so that time cannot move before its first wait.
    MutexLock lock(sim_->mu);
    ++sim_->threads;
  }
  return std::jthread([sim = sim_, body = std::move(body)](std::stop_token stop) {
    struct Uncount {
      Sim& sim;
      ~Uncount() {
        {
          MutexLock lock(sim.mu);
          --sim.threads;
        }
        sim.changed.notify_all();
        t_countedBy = nullptr;
      }
    } uncount{*sim};
    t_countedBy = sim.get();
    body(std::move(stop));
  });
}

SimulatedEnvironment::Hold::Hold(SimulatedEnvironment& env) : sim_(env.sim_) {
  MutexLock lock(sim_->mu);
  ++sim_->threads;
}

SimulatedEnvironment::Hold::~Hold() {
  {
    MutexLock lock(sim_->mu);
    --sim_->threads;
  }
  sim_->changed.notify_all();
}

void SimulatedEnvironment::Advance(Duration d) {
  UniqueLock lock(sim_->mu);
  const auto target = DeadlineAfter(sim_->now, d);
  const auto serviceStop = Stop().Token();
  for (;;) {
    sim_->changed.wait(lock.native(), [&] {
      sim_->mu.AssertHeld();
      return sim_->Settled() || serviceStop.stop_requested();
    });
    if (serviceStop.stop_requested()) return;
    const auto next = sim_->NextDeadline();
    if (!next || *next > target) {
      sim_->now = std::max(sim_->now, target);
      return;
    }
    auto due = sim_->MoveTo(target);
    lock.unlock();
    Sim::Wake(due);
    lock.lock();
  }
}

bool SimulatedEnvironment::Wait(const std::shared_ptr<Condition::State>& state,
                                std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                                const std::stop_token& stop, const std::function<bool()>& ready) {
  EitherStop either(Stop().Token(), stop);
  const auto token = either.Token();
  for (;;) {
    if (ready()) return true;
    if (token.stop_requested()) return false;
    auto w = std::make_shared<Sim::Waiter>();
    w->state = state;
    w->deadline = deadline;
    UniqueLock inner(state->mu);
    const auto seen = state->notified;
    {
      MutexLock simLock(sim_->mu);
      if (deadline <= sim_->now) return false;
      w->counted = t_countedBy == sim_.get();
      if (!w->counted) ++sim_->threads;
      ++sim_->waiting;
      sim_->waiters.push_back(w);
    }
    sim_->changed.notify_all();
    lock.unlock();
    state->cv.wait(inner, token, [&] {
      state->mu.AssertHeld();
      return state->notified != seen || w->due;
    });
    inner.unlock();
    {
      MutexLock simLock(sim_->mu);
      if (!w->released) --sim_->waiting;
      if (!w->counted) --sim_->threads;
      std::erase(sim_->waiters, w);
    }
    sim_->changed.notify_all();
    lock.lock();
    if (w->due) return ready();
  }
}

void SimulatedEnvironment::Notify(const std::shared_ptr<Condition::State>& state) {
  {
    MutexLock inner(state->mu);
    ++state->notified;
    // The woken threads run from now on, not from when they wake: time must not move before
    // they have looked at what changed.
    MutexLock simLock(sim_->mu);
    for (const auto& w : sim_->waiters) {
      if (w->state == state && !w->released) {
        w->released = true;
        --sim_->waiting;
      }
    }
  }
  state->cv.notify_all();
}

Ticker::Ticker(Environment& env, Duration interval)
    : env_(env), interval_(interval), origin_(env.SteadyNow()) {}

bool Ticker::Next(const std::stop_token& stop) {
  const auto now = env_.SteadyNow();
  std::int64_t offset = 0;
  const auto next = __builtin_mul_overflow(tick_, interval_.count(), &offset)
                        ? SteadyTime::max()
                        : DeadlineAfter(origin_, Duration(offset));
  if (next <= now) {
    tick_ = (now - origin_) / interval_ + 1;
    return !stop.stop_requested() && !env_.Stop().Requested();
  }
  if (!env_.SleepUntil(next, stop)) return false;
  ++tick_;
  return true;
}

}  // namespace base

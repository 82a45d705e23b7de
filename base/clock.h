#pragma once
// Clocks, and which one each part of the service reads.
//
//   FakeClock clock(Time::Date(2024, 3, 5, 14, 0, 0, 0, Zone::UTC()));
//   auto engine = balanceguard::NewEngine(cfg, clock);   // moves this engine's time only
//   clock.Advance(5min);
//   ScopedProcessClock scoped(std::make_shared<FakeClock>(start));   // moves the process's time
//
// Four kinds of time, one rule each:
// - The process clock (Now(), ProcessClock()): the wall time of device readings and states,
//   schedule spans and operation logs, prices and the configuration's stamps. It is one
//   replaceable clock so that a test can put all of that at a chosen date; the running service
//   never replaces it, so there it is the operating system's clock.
// - An injected `const Clock&`: every other component that reads the wall time, so that a test
//   moves the one it hands in: the device manager's hold-offs and the device watcher's back-offs
//   after unanswered requests; the three guards' cycles, their engines' back-offs and settle
//   times, the balance guard's capability detector, current watcher and last guardianship, the
//   max guard's energy status and scale-down spans, the price guard's fallback day and
//   postponed-notification stamp; the measurement series' retention; the database's expiries;
//   the reporting cache's report times. Their factories take the clock without a default, and
//   cmd/graph_*.cpp names the one each gets: the environment's wall clock
//   (base/environment.h). The clock must outlive the component. Where a value type has no
//   component to hold a clock (a recommendation's pause spans), its caller passes the time.
// - The environment's wall clock (base/environment.h), handed over once where main builds the
//   service: what peers and people read as the time of the service, whatever a test does to the
//   process clock: a message's creation time (trelkit::SetCreationClock), the log lines' times
//   (log::SetClock) and the rotated log files' names. Until it is handed over, the operating
//   system's.
// - Waits, time-outs, task intervals and measured durations: the steady clock through the
//   environment (base/environment.h), where a test moves it, never a wall clock, which steps when
//   the hub sets its time from the network and would fire a time-out early or hold it for hours:
//   the waits for a command's or request's confirming event (the event bus), the tasks'
//   intervals, the executor's cool-down, the observer's refresh age, the bounded queues' timed
//   waits, the MQTT transport's pause between start attempts and its waits for a full consumer
//   queue, its connection pool and request client, the router's processing times. Each ends at
//   once at the environment's stop. The MQTT client's waits for the broker's answers stay on the
//   operating system's steady clock: they wait on the network itself, and its quiesce before a
//   disconnect must run after the service's stop.
#include <memory>
#include <mutex>

#include "base/time.h"

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The operating system's clock, in the local zone.
class SystemClock final : public Clock {
 public:
  Time Now() const override;
  static const SystemClock& Instance();
};

// A clock that moves only when told to. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start) : now_(std::move(start)) {}
  Time Now() const override;
  void Set(Time t);
  void Advance(Duration d);

 private:
  mutable std::mutex mu_;
  Time now_;
};

// The one replaceable process-wide clock of the devices, schedule, guards and prices.
const Clock& ProcessClock();
// Replaces it (tests); nullptr restores the system clock. Not to be called while other threads
// read the clock.
void SetProcessClock(std::shared_ptr<const Clock> clock);
inline Time Now() { return ProcessClock().Now(); }

// Puts `clock` in place of the process clock for its own lifetime and the system clock back
// after it (tests):
//
//   auto clock = std::make_shared<FakeClock>(start);
//   ScopedProcessClock scoped(clock);
class ScopedProcessClock {
 public:
  explicit ScopedProcessClock(std::shared_ptr<const Clock> clock) {
    SetProcessClock(std::move(clock));
  }
  ~ScopedProcessClock() { SetProcessClock(nullptr); }
  ScopedProcessClock(const ScopedProcessClock&) = delete;
  ScopedProcessClock& operator=(const ScopedProcessClock&) = delete;
};

}  // namespace base

#pragma once
// The wall clock a component reads, the operating system's, and one a test moves by hand.
//
//   FakeClock clock(Time::Date(2024, 3, 5, 14, 0, 0, 0, Zone::UTC()));
//   auto engine = balanceguard::NewEngine(cfg, clock);   // moves this engine's time only
//   clock.Advance(5min);
//
// Three kinds of time, one rule each:
// - The wall time a component reads (device readings and states, schedule spans and operation
//   logs, the guards' decisions and their back-offs, prices, the configuration's stamps, the
//   database's expiries, the reporting cache): a `const Clock&` passed to its factory without a
//   default, so that a test moves the one it hands in; cmd/graph_*.cpp names the one each gets,
//   the environment (base/environment.h). The clock outlives the component. A plain record with
//   no component to hold a clock (a balancing action, a scaling log, a recommendation's spans)
//   takes the time from its caller.
// - The environment's wall clock (base/environment.h), handed over once where main builds the
//   service: what peers and people read as the time of the service, whatever a test does to the
//   clocks it hands components: a message's creation time (trelkit::SetCreationClock), the log
//   lines' times (log::SetClock) and the rotated log files' names. Until it is handed over, the
//   operating system's.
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

}  // namespace base

#pragma once
// Clocks. Components take a `const Clock&` (or the process clock) so tests can move time.
//
//   FakeClock clock(Time::Date(2024, 3, 5, 14, 0, 0, 0, Zone::UTC()));
//   Watcher w(store, manager, clock);
//   clock.Advance(5min);
//
// Time-outs never read these clocks: they use std::chrono::steady_clock.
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

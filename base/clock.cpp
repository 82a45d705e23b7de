/*
 * Reads the operating system's time in the local zone, and keeps FakeClock's time behind a mutex
 * so one thread can move it while others read.
 */
#include "base/clock.h"

namespace base {

Time SystemClock::Now() const {
  return Time::FromSys(std::chrono::system_clock::now(), Zone::Local());
}

const SystemClock& SystemClock::Instance() {
  static const SystemClock clock;
  return clock;
}

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = std::move(t);
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ = now_.Add(d);
}

}  // namespace base

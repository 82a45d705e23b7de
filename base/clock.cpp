#include "base/clock.h"

#include <atomic>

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

namespace {
std::mutex g_clock_mu;
std::shared_ptr<const Clock> g_clock;  // guarded by g_clock_mu; null means the system clock
std::atomic<const Clock*> g_clock_ptr{nullptr};
}  // namespace

const Clock& ProcessClock() {
  const Clock* c = g_clock_ptr.load(std::memory_order_acquire);
  return c != nullptr ? *c : SystemClock::Instance();
}

void SetProcessClock(std::shared_ptr<const Clock> clock) {
  std::lock_guard lock(g_clock_mu);
  g_clock = std::move(clock);
  g_clock_ptr.store(g_clock.get(), std::memory_order_release);
}

}  // namespace base

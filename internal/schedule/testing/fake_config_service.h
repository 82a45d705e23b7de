#pragma once
// A ConfigService for tests: every getter answers its built-in fallback until the test sets
// another value.
//
//   auto cfg = std::make_shared<FakeConfigService>();
//   cfg->SetLogRetention(0s);   // logs never expire
//
// Thread-safe: a test may change a setting while the code under test reads it from other threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "internal/schedule/config_service.h"

namespace loadwarden::schedule::testing {

class FakeConfigService final : public ConfigService {
 public:
  void SetLoadwardenEnabled(bool v) { enabled_ = v; }
  void SetLoadwardenControlledDevices(std::vector<std::int64_t> ids) {
    std::lock_guard lock(mu_);
    controlled_ = std::move(ids);
  }
  void SetLogRetention(base::Duration d) { logRetention_ = d; }
  void SetRecentLogRetention(base::Duration d) { recentLogRetention_ = d; }
  void SetRecentScheduleRetention(base::Duration d) { recentScheduleRetention_ = d; }
  void SetScheduleRetention(base::Duration d) { scheduleRetention_ = d; }

  bool GetLoadwardenEnabled() const override { return enabled_; }
  std::vector<std::int64_t> GetLoadwardenControlledDevices() const override {
    std::lock_guard lock(mu_);
    return controlled_;
  }
  base::Duration GetScheduleLogRetention() const override { return logRetention_; }
  base::Duration GetScheduleRecentLogRetention() const override { return recentLogRetention_; }
  base::Duration GetScheduleRecentScheduleRetention() const override {
    return recentScheduleRetention_;
  }
  base::Duration GetScheduleScheduleRetention() const override { return scheduleRetention_; }

 private:
  std::atomic<bool> enabled_{false};
  mutable std::mutex mu_;
  std::vector<std::int64_t> controlled_;  // guarded by mu_
  std::atomic<base::Duration> logRetention_{std::chrono::hours(336)};
  std::atomic<base::Duration> recentLogRetention_{std::chrono::hours(24)};
  std::atomic<base::Duration> recentScheduleRetention_{std::chrono::hours(48)};
  std::atomic<base::Duration> scheduleRetention_{std::chrono::hours(336)};
};

}  // namespace loadwarden::schedule::testing

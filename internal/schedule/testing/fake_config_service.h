#pragma once
// A ConfigService for tests: every getter answers its built-in fallback until the test or a
// setter of the interface sets another value; the interface's setters fail, changing nothing,
// while the test has them fail.
//
//   auto cfg = std::make_shared<FakeConfigService>();
//   cfg->SetLogRetention(0s);   // logs never expire
//   cfg->FailSetters(base::Error("config: disk full"));
//
// Thread-safe: a test may change a setting while the code under test reads it from other threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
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
  void SetReporterInterval(base::Duration d) { reporterInterval_ = d; }
  // Every setter of the interface fails with `e` from now on; nullopt lets them succeed again.
  void FailSetters(std::optional<base::Error> e) {
    std::lock_guard lock(mu_);
    setterError_ = std::move(e);
  }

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
  base::Duration GetScheduleReporterInterval() const override { return reporterInterval_; }

  base::Result<void> SetScheduleLogRetention(const base::Duration& v) override {
    return Store(logRetention_, v);
  }
  base::Result<void> SetScheduleRecentLogRetention(const base::Duration& v) override {
    return Store(recentLogRetention_, v);
  }
  base::Result<void> SetScheduleRecentScheduleRetention(const base::Duration& v) override {
    return Store(recentScheduleRetention_, v);
  }
  base::Result<void> SetScheduleScheduleRetention(const base::Duration& v) override {
    return Store(scheduleRetention_, v);
  }
  base::Result<void> SetScheduleReporterInterval(const base::Duration& v) override {
    return Store(reporterInterval_, v);
  }

 private:
  base::Result<void> Store(std::atomic<base::Duration>& setting, base::Duration v) {
    std::lock_guard lock(mu_);
    if (setterError_) return base::Fail(*setterError_);
    setting = v;
    return {};
  }

  std::atomic<bool> enabled_{false};
  mutable std::mutex mu_;
  std::vector<std::int64_t> controlled_;    // guarded by mu_
  std::optional<base::Error> setterError_;  // guarded by mu_
  std::atomic<base::Duration> logRetention_{kFallbackLogRetention};
  std::atomic<base::Duration> recentLogRetention_{kFallbackRecentLogRetention};
  std::atomic<base::Duration> recentScheduleRetention_{kFallbackRecentScheduleRetention};
  std::atomic<base::Duration> scheduleRetention_{kFallbackScheduleRetention};
  std::atomic<base::Duration> reporterInterval_{kFallbackReporterInterval};
};

}  // namespace loadwarden::schedule::testing

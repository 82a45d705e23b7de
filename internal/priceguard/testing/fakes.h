#pragma once
// Test doubles of the price guard's collaborators: its view of the configuration, where every
// setting is whatever the test put there (the setters store too), and the energy price manager,
// which answers a configured flag and a schedule the test hands it; and of its own notifier and
// reporter for the tests of their callers, which record what they were asked and answer what
// the test set.
//
//   auto cfg = std::make_shared<FakeConfigService>();
//   cfg->SetPriceGuardControlledDevices({5, 9});
//   auto prices = std::make_shared<FakeEnergyPriceManager>();
//   prices->SetSchedule(schedule);            // null: "missing or outdated schedule"
//
// Defaults: loadwarden enabled, charger pausing allowed, delivery area "NO1", percentile 50,
// both intervals 30 s, no controlled devices, no charging schedules. Thread-safe: one mutex each.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/priceguard/config_service.h"
#include "internal/priceguard/manager.h"
#include "internal/priceguard/notifier.h"
#include "internal/priceguard/reporter.h"

namespace loadwarden::priceguard::testing {

class FakeConfigService final : public ConfigService {
 public:
  void SetLoadwardenEnabled(bool v) {
    with([&] { enabled_ = v; });
  }
  void SetLoadwardenDisableChargerPausing(bool v) {
    with([&] { disablePausing_ = v; });
  }
  void SetEnergyPriceDeliveryArea(ampwise::price::DeliveryArea v) {
    with([&] { area_ = std::move(v); });
  }
  void SetLoadwardenControlledDevices(std::vector<std::int64_t> v) {
    with([&] { loadwardenControlled_ = std::move(v); });
  }
  // What GetPriceGuardConfigJSON answers.
  void SetPriceGuardConfigJSON(base::Result<std::string> v) {
    with([&] { configJSON_ = std::move(v); });
  }

  std::vector<std::int64_t> GetLoadwardenControlledDevices() const override {
    return read(loadwardenControlled_);
  }
  bool GetLoadwardenDisableChargerPausing() const override { return read(disablePausing_); }
  bool GetLoadwardenEnabled() const override { return read(enabled_); }
  ampwise::price::DeliveryArea GetEnergyPriceDeliveryArea() const override { return read(area_); }
  std::optional<ChargingSchedules> GetPriceGuardChargingSchedules() const override {
    return read(schedules_);
  }
  base::Result<std::string> GetPriceGuardConfigJSON() const override { return read(configJSON_); }
  std::vector<std::int64_t> GetPriceGuardControlledDevices() const override {
    return read(controlled_);
  }
  std::int64_t GetPriceGuardDemarcationPercentile() const override { return read(percentile_); }
  base::Duration GetPriceGuardGuardInterval() const override { return read(guardInterval_); }
  base::Duration GetPriceGuardReporterInterval() const override { return read(reporterInterval_); }

  base::Result<void> SetPriceGuardChargingSchedules(
      const std::optional<ChargingSchedules>& v) override {
    return with([&] { schedules_ = v; });
  }
  base::Result<void> SetPriceGuardControlledDevices(const std::vector<std::int64_t>& v) override {
    return with([&] { controlled_ = v; });
  }
  base::Result<void> SetPriceGuardDemarcationPercentile(const std::int64_t& v) override {
    return with([&] { percentile_ = v; });
  }
  base::Result<void> SetPriceGuardGuardInterval(const base::Duration& v) override {
    return with([&] { guardInterval_ = v; });
  }
  base::Result<void> SetPriceGuardReporterInterval(const base::Duration& v) override {
    return with([&] { reporterInterval_ = v; });
  }

 private:
  template <typename T>
  T read(const T& field) const {
    std::lock_guard lock(mu_);
    return field;
  }
  template <typename F>
  base::Result<void> with(F change) {
    std::lock_guard lock(mu_);
    change();
    return {};
  }

  mutable std::mutex mu_;
  bool enabled_ = true;
  bool disablePausing_ = false;
  ampwise::price::DeliveryArea area_ = "NO1";
  std::vector<std::int64_t> loadwardenControlled_;
  base::Result<std::string> configJSON_ = std::string("{}");
  std::optional<ChargingSchedules> schedules_;
  std::vector<std::int64_t> controlled_;
  std::int64_t percentile_ = 50;
  base::Duration guardInterval_ = kFallbackGuardInterval;
  base::Duration reporterInterval_ = kFallbackReporterInterval;
};

class FakeEnergyPriceManager final : public EnergyPriceManager {
 public:
  void SetConfigured(bool v) {
    std::lock_guard lock(mu_);
    configured_ = v;
  }
  void SetSchedule(std::shared_ptr<const ampwise::price::Schedule> s) {
    std::lock_guard lock(mu_);
    schedule_ = std::move(s);
  }

  bool IsConfigured() const override {
    std::lock_guard lock(mu_);
    return configured_;
  }
  base::Result<std::shared_ptr<const ampwise::price::Schedule>> ActivePriceSchedule()
      const override {
    std::lock_guard lock(mu_);
    if (!schedule_) return base::Fail("price manager: missing or outdated schedule");
    return schedule_;
  }

 private:
  mutable std::mutex mu_;
  bool configured_ = true;
  std::shared_ptr<const ampwise::price::Schedule> schedule_;
};

class FakeNotifier final : public Notifier {
 public:
  base::Result<void> ChargingSessionLifecycleChanged(
      const devicemanager::SessionLifecycleEvent& event) override {
    std::lock_guard lock(mu_);
    sessions_.push_back(event);
    return result_;
  }
  base::Result<void> ChargingSessionPostponed(const schedule::ScalingLog& log) override {
    std::lock_guard lock(mu_);
    postponed_.push_back(log);
    return result_;
  }
  // What every later call answers; success until set.
  void SetResult(base::Result<void> r) {
    std::lock_guard lock(mu_);
    result_ = std::move(r);
  }
  std::vector<devicemanager::SessionLifecycleEvent> Sessions() const {
    std::lock_guard lock(mu_);
    return sessions_;
  }
  std::vector<schedule::ScalingLog> Postponed() const {
    std::lock_guard lock(mu_);
    return postponed_;
  }

 private:
  mutable std::mutex mu_;
  base::Result<void> result_;
  std::vector<devicemanager::SessionLifecycleEvent> sessions_;
  std::vector<schedule::ScalingLog> postponed_;
};

class FakeReporter final : public Reporter {
 public:
  base::Result<void> ReportEligibleDevices() override {
    std::lock_guard lock(mu_);
    ++reports_;
    return result_;
  }
  void SetResult(base::Result<void> r) {
    std::lock_guard lock(mu_);
    result_ = std::move(r);
  }
  int Reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  mutable std::mutex mu_;
  base::Result<void> result_;
  int reports_ = 0;
};

}  // namespace loadwarden::priceguard::testing

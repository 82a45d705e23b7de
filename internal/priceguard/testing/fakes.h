#pragma once
// Test doubles of the price guard's collaborators: its view of the configuration, where every
// setting is whatever the test put there (the setters store too and record a set, as
// brackenfold/config/testing/fake_settings.h does), and the energy price manager,
// which answers a configured flag and a schedule the test hands it; and of its own notifier and
// reporter for the tests of their callers, which record what they were asked and answer what
// the test set.
//
//   auto cfg = std::make_shared<FakeConfigService>();
//   cfg->Set(settings::kControlledDevices, {5, 9});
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

#include "brackenfold/config/testing/fake_settings.h"
#include "internal/priceguard/config_service.h"
#include "internal/priceguard/manager.h"
#include "internal/priceguard/notifier.h"
#include "internal/priceguard/reporter.h"

namespace loadwarden::priceguard::testing {

struct FakeConfigExtras {
  std::vector<std::int64_t> loadwardenControlledDevices;
  base::Result<std::string> configJSON = std::string("{}");
};

class FakeConfigService final
    : public brackenfold::config::testing::FakeSettings<ConfigService, FakeConfigExtras> {
 public:
  FakeConfigService() {
    Put(loadwarden::settings::kEnabled, true);
    Put(energyprice::settings::kDeliveryArea, "NO1");
    Put(settings::kDemarcationPercentile, 50);
  }

  void SetLoadwardenEnabled(bool v) { Put(loadwarden::settings::kEnabled, v); }
  void SetLoadwardenDisableChargerPausing(bool v) {
    Put(loadwarden::settings::kDisableChargerPausing, v);
  }
  void SetEnergyPriceDeliveryArea(ampwise::price::DeliveryArea v) {
    Put(energyprice::settings::kDeliveryArea, v);
  }
  void SetLoadwardenControlledDevices(std::vector<std::int64_t> v) {
    Update([&](FakeConfigExtras& e) { e.loadwardenControlledDevices = std::move(v); });
  }
  // What GetPriceGuardConfigJSON answers.
  void SetPriceGuardConfigJSON(base::Result<std::string> v) {
    Update([&](FakeConfigExtras& e) { e.configJSON = std::move(v); });
  }

  std::vector<std::int64_t> GetLoadwardenControlledDevices() const override {
    return Read(&FakeConfigExtras::loadwardenControlledDevices);
  }
  base::Result<std::string> GetPriceGuardConfigJSON() const override {
    return Read(&FakeConfigExtras::configJSON);
  }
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

#pragma once
// A schedule ConfigService for tests: every row held in memory from its fallback, every set
// recorded by the row's name (brackenfold/config/testing/fake_settings.h), and the loadwarden
// settings it names as the test sets them.
//
//   auto cfg = std::make_shared<FakeConfigService>();
//   cfg->Put(settings::kLogRetention, 0s);   // logs never expire
//   cfg->FailSets(base::Error("config: disk full"));
//
// Thread-safe: a test may change a setting while the code under test reads it from other threads.
#include <cstdint>
#include <vector>

#include "brackenfold/config/testing/fake_settings.h"
#include "internal/schedule/config_service.h"

namespace loadwarden::schedule::testing {

struct FakeConfigExtras {
  bool enabled = false;
  std::vector<std::int64_t> controlled;
  std::vector<std::int64_t> maxGuardControlled;
};

class FakeConfigService final
    : public brackenfold::config::testing::FakeSettings<ConfigService, FakeConfigExtras> {
 public:
  void SetLoadwardenEnabled(bool v) {
    Update([&](FakeConfigExtras& e) { e.enabled = v; });
  }
  void SetLoadwardenControlledDevices(std::vector<std::int64_t> ids) {
    Update([&](FakeConfigExtras& e) { e.controlled = std::move(ids); });
  }

  void SetMaxGuardControlledDevices(std::vector<std::int64_t> ids) {
    Update([&](FakeConfigExtras& e) { e.maxGuardControlled = std::move(ids); });
  }

  bool GetLoadwardenEnabled() const override { return Read(&FakeConfigExtras::enabled); }
  std::vector<std::int64_t> GetLoadwardenControlledDevices() const override {
    return Read(&FakeConfigExtras::controlled);
  }
  std::vector<std::int64_t> GetMaxGuardControlledDevices() const override {
    return Read(&FakeConfigExtras::maxGuardControlled);
  }
};

}  // namespace loadwarden::schedule::testing

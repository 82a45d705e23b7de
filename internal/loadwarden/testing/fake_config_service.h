#pragma once
// A loadwarden ConfigService for tests: every row held in memory from its fallback, every set
// recorded by the row's name (brackenfold/config/testing/fake_settings.h), and the view's three
// specials as put.
//
//   auto cfg = std::make_shared<FakeConfigService>();
//   cfg->Set(settings::kEnabled, true);
//   cfg->Update([](auto& v) { v.controlledDevices = {7}; });
//   cfg->FailNextSet(base::Error("storage: disk full"));
//
// Thread-safe: routes run on the router's workers while the test reads.
#include <cstdint>
#include <string>
#include <vector>

#include "brackenfold/config/testing/fake_settings.h"
#include "internal/loadwarden/config_service.h"

namespace loadwarden::loadwarden::testing {

struct FakeConfigExtras {
  std::string configJSON = "{}";
  std::vector<std::int64_t> controlledDevices;
  base::Time enabledLastChange;
};

class FakeConfigService final
    : public brackenfold::config::testing::FakeSettings<ConfigService, FakeConfigExtras> {
 public:
  base::Result<std::string> GetLoadwardenConfigJSON() const override {
    return Read(&FakeConfigExtras::configJSON);
  }
  std::vector<std::int64_t> GetLoadwardenControlledDevices() const override {
    return Read(&FakeConfigExtras::controlledDevices);
  }
  base::Time GetLoadwardenEnabledLastChange() const override {
    return Read(&FakeConfigExtras::enabledLastChange);
  }
};

}  // namespace loadwarden::loadwarden::testing

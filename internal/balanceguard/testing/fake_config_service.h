#pragma once
// A balance guard ConfigService for tests: every row held in memory from its fallback, every set
// recorded by the row's name (brackenfold/config/testing/fake_settings.h), and the view's
// specials as put. The controlled devices are held as set, and served with at most the first id,
// as the configuration service does.
//
//   auto cfg = std::make_shared<FakeConfigService>();
//   cfg->Put(settings::kFuseLimit, 25);
//   cfg->Update([](auto& v) { v.controlledDevices = {7}; });
//   cfg->FailNextSet(base::Error("storage: disk full"));
//
// Thread-safe: routes run on the router's workers while the guard cycle and the test read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brackenfold/config/testing/fake_settings.h"
#include "internal/balanceguard/config_service.h"

namespace loadwarden::balanceguard::testing {

struct FakeConfigExtras {
  std::string configJSON = "{}";
  std::vector<std::int64_t> controlledDevices;
  std::vector<std::int64_t> loadwardenControlledDevices;
};

class FakeConfigService final
    : public brackenfold::config::testing::FakeSettings<ConfigService, FakeConfigExtras> {
 public:
  base::Result<std::string> GetBalanceGuardConfigJSON() const override {
    return Read(&FakeConfigExtras::configJSON);
  }
  std::vector<std::int64_t> GetBalanceGuardControlledDevices() const override {
    auto ids = Read(&FakeConfigExtras::controlledDevices);
    if (ids.size() > 1) ids.resize(1);
    return ids;
  }
  base::Result<void> SetBalanceGuardControlledDevices(
      const std::optional<std::vector<std::int64_t>>& v) override {
    return Write("balance_guard.controlled_devices", &FakeConfigExtras::controlledDevices,
                 v.value_or(std::vector<std::int64_t>{}));
  }
  std::vector<std::int64_t> GetLoadwardenControlledDevices() const override {
    return Read(&FakeConfigExtras::loadwardenControlledDevices);
  }
};

}  // namespace loadwarden::balanceguard::testing

#pragma once
// A max guard ConfigService for tests: every row held in memory from its fallback, every set
// recorded by the row's name (brackenfold/config/testing/fake_settings.h), and the section's JSON
// as put.
//
//   auto cfg = std::make_shared<FakeConfigService>();
//   cfg->Set(settings::kGuardInterval, std::chrono::seconds(10));
//   cfg->FailNextSet(base::Error("storage: disk full"));
//
// Thread-safe: routes run on the router's workers while the test reads.
#include <string>

#include "brackenfold/config/testing/fake_settings.h"
#include "internal/maxguard/config_service.h"

namespace loadwarden::maxguard::testing {

struct FakeConfigExtras {
  std::string configJSON = "{}";
};

class FakeConfigService final
    : public brackenfold::config::testing::FakeSettings<ConfigService, FakeConfigExtras> {
 public:
  base::Result<std::string> GetMaxGuardConfigJSON() const override {
    return Read(&FakeConfigExtras::configJSON);
  }
};

}  // namespace loadwarden::maxguard::testing

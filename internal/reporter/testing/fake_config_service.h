#pragma once
// Both reporter views of the configuration for tests: every row held in memory exactly as put (a
// force-send day count of 0 stays 0, as a raw stored value would) from its fallback, every set
// recorded by the row's name (brackenfold/config/testing/fake_settings.h), and the guards'
// settings and the last send as put.
//
//   auto cfg = std::make_shared<FakeConfigService>();
//   cfg->Update([](auto& v) { v.enabled = true; });
//   auto reporter = NewActivationReporter(cfg, db, sync, max, price, balance, clock);
//
// Thread-safe: routes run on the router's workers while the test reads.
#include <cstdint>
#include <vector>

#include "brackenfold/config/testing/fake_settings.h"
#include "internal/reporter/config_service.h"

namespace loadwarden::reporter::testing {

struct FakeConfigExtras {
  std::vector<std::int64_t> balanceControlled, loadwardenControlled, priceControlled;
  bool enabled = false;
  base::Time enabledLastChange;
  base::Time lastSendAt;
};

class FakeConfigService final
    : public brackenfold::config::testing::FakeSettings<ConfigService, FakeConfigExtras>,
      public configService {
  using Fake = brackenfold::config::testing::FakeSettings<ConfigService, FakeConfigExtras>;

 public:
  using Fake::Get;
  using Fake::Set;
  using X = FakeConfigExtras;
  std::vector<std::int64_t> GetBalanceGuardControlledDevices() const override {
    return Read(&X::balanceControlled);
  }
  std::vector<std::int64_t> GetLoadwardenControlledDevices() const override {
    return Read(&X::loadwardenControlled);
  }
  bool GetLoadwardenEnabled() const override { return Read(&X::enabled); }
  base::Time GetLoadwardenEnabledLastChange() const override { return Read(&X::enabledLastChange); }
  std::vector<std::int64_t> GetPriceGuardControlledDevices() const override {
    return Read(&X::priceControlled);
  }
  base::Time GetReporterLastSendAt() const override { return Read(&X::lastSendAt); }
  base::Result<void> SetReporterLastSendAt(const base::Time& v) override {
    return Write("reporter.last_sent_at", &X::lastSendAt, v);
  }
};

}  // namespace loadwarden::reporter::testing

#pragma once
// Both reporter views of the configuration for tests: every setting is held in memory exactly as
// put (a force-send day count of 0 stays 0, as a raw stored value would), durations start at
// their fallbacks, and every setter records the setting it changed.
//
//   auto cfg = std::make_shared<FakeConfigService>();
//   auto v = cfg->Get(); v.enabled = true; cfg->Put(v);
//   auto reporter = NewActivationReporter(cfg, db, sync, max, price, balance, clock);
//
// Thread-safe: routes run on the router's workers while the test reads.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/recorded_values.h"
#include "internal/reporter/config_service.h"

namespace loadwarden::reporter::testing {

class FakeConfigService final : public ConfigService, public configService {
 public:
  struct Values {
    std::vector<std::int64_t> balanceControlled, loadwardenControlled, priceControlled;
    bool enabled = false;
    base::Time enabledLastChange;
    std::int32_t forceSendDays = kFallbackForceSendDays;
    base::Duration interval = kFallbackInterval;
    base::Duration jitter = kFallbackJitter;
    base::Time lastSendAt;
    base::Duration timeout = kFallbackTimeout;
  };

  Values Get() const { return values_.Get(); }
  // Replaces what is held, without recording a set.
  void Put(Values v) { values_.Put(std::move(v)); }
  // The settings changed through setters, by setter name, in order.
  std::vector<std::string> Sets() const { return values_.Sets(); }

  std::vector<std::int64_t> GetBalanceGuardControlledDevices() const override;
  std::vector<std::int64_t> GetLoadwardenControlledDevices() const override;
  bool GetLoadwardenEnabled() const override;
  base::Time GetLoadwardenEnabledLastChange() const override;
  std::vector<std::int64_t> GetPriceGuardControlledDevices() const override;
  std::int32_t GetReporterForceSendDays() const override;
  base::Duration GetReporterInterval() const override;
  base::Duration GetReporterJitter() const override;
  base::Time GetReporterLastSendAt() const override;
  base::Duration GetReporterTimeout() const override;
  base::Result<void> SetReporterForceSendDays(const std::int32_t& v) override;
  base::Result<void> SetReporterInterval(const base::Duration& v) override;
  base::Result<void> SetReporterJitter(const base::Duration& v) override;
  base::Result<void> SetReporterLastSendAt(const base::Time& v) override;
  base::Result<void> SetReporterTimeout(const base::Duration& v) override;

 private:
  base::testing::RecordedValues<Values> values_;
};

}  // namespace loadwarden::reporter::testing

#pragma once
// A max guard ConfigService for tests: every setting is held in memory, starting at its built-in
// fallback, and every setter records the setting it changed; a setter fails when told to, and
// then changes nothing.
//
//   auto cfg = std::make_shared<FakeConfigService>();
//   cfg->SetMaxGuardGuardInterval(std::chrono::seconds(10));
//   cfg->FailNextSet(base::Error("storage: disk full"));
//
// Thread-safe: routes run on the router's workers while the test reads.
#include <string>
#include <utility>
#include <vector>

#include "base/testing/recorded_values.h"
#include "internal/maxguard/config_service.h"

namespace loadwarden::maxguard::testing {

class FakeConfigService final : public ConfigService {
 public:
  struct Values {
    bool disableChargerPausing = false;
    bool disableChargerPhaseBalancing = false;
    std::string configJSON = "{}";
    std::vector<std::int64_t> controlledDevices;
    base::Duration guardInterval = kFallbackGuardInterval;
    double hourlyEnergyLimit = kFallbackHourlyEnergyLimit;
    base::Duration minimalTimeLeft = kFallbackMinimalTimeLeft;
    base::Duration powerRefreshInterval = kFallbackPowerRefreshInterval;
    base::Duration reporterInterval = kFallbackReporterInterval;
    double safetyBuffer = kFallbackSafetyBuffer;
    base::Duration scaleDownPeriod = kFallbackScaleDownPeriod;
    base::Duration tolerancePeriod = kFallbackTolerancePeriod;
  };

  // A copy of what is held.
  Values Get() const { return values_.Get(); }
  // Replaces what is held, without recording a set.
  void Put(Values v) { values_.Put(std::move(v)); }
  // The settings changed through setters, by setter name, in order.
  std::vector<std::string> Sets() const { return values_.Sets(); }
  // The next setter fails with `e` and changes nothing.
  void FailNextSet(base::Error e) { values_.FailNextSet(std::move(e)); }

  bool GetLoadwardenDisableChargerPausing() const override;
  bool GetLoadwardenDisableChargerPhaseBalancing() const override;
  base::Result<std::string> GetMaxGuardConfigJSON() const override;
  std::vector<std::int64_t> GetMaxGuardControlledDevices() const override;
  base::Duration GetMaxGuardGuardInterval() const override;
  double GetMaxGuardHourlyEnergyLimit() const override;
  base::Duration GetMaxGuardMinimalTimeLeft() const override;
  base::Duration GetMaxGuardPowerRefreshInterval() const override;
  base::Duration GetMaxGuardReporterInterval() const override;
  double GetMaxGuardSafetyBuffer() const override;
  base::Duration GetMaxGuardScaleDownPeriod() const override;
  base::Duration GetMaxGuardTolerancePeriod() const override;

  base::Result<void> SetMaxGuardControlledDevices(const std::vector<std::int64_t>& v) override;
  base::Result<void> SetMaxGuardGuardInterval(const base::Duration& v) override;
  base::Result<void> SetMaxGuardHourlyEnergyLimit(const double& v) override;
  base::Result<void> SetMaxGuardMinimalTimeLeft(const base::Duration& v) override;
  base::Result<void> SetMaxGuardPowerRefreshInterval(const base::Duration& v) override;
  base::Result<void> SetMaxGuardReporterInterval(const base::Duration& v) override;
  base::Result<void> SetMaxGuardSafetyBuffer(const double& v) override;
  base::Result<void> SetMaxGuardScaleDownPeriod(const base::Duration& v) override;
  base::Result<void> SetMaxGuardTolerancePeriod(const base::Duration& v) override;

 private:
  base::testing::RecordedValues<Values> values_;
};

}  // namespace loadwarden::maxguard::testing

#pragma once
// A balance guard ConfigService for tests: every setting is held in memory, starting at its
// built-in fallback, and every setter records the setting it changed; a setter fails when told
// to, and then changes nothing. The controlled devices are held as set, and served with at most
// the first id, as the configuration service does.
//
//   auto cfg = std::make_shared<FakeConfigService>();
//   cfg->Update([](auto& v) { v.fuseLimit = 25; v.controlledDevices = {7}; });
//   cfg->FailNextSet(base::Error("storage: disk full"));
//
// Thread-safe: routes run on the router's workers while the guard cycle and the test read.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/recorded_values.h"
#include "internal/balanceguard/config_service.h"

namespace loadwarden::balanceguard::testing {

class FakeConfigService final : public ConfigService {
 public:
  struct Values {
    base::Duration balancingBackoff = kFallbackBalancingBackoff;
    std::string configJSON = "{}";
    std::vector<std::int64_t> controlledDevices;
    std::int32_t fuseLimit = 0;
    base::Duration guardInterval = kFallbackGuardInterval;
    base::Duration initialPauseInterval = kFallbackInitialPauseInterval;
    base::Duration overloadBackoff = kFallbackOverloadBackoff;
    base::Duration pauseBackoff = kFallbackPauseBackoff;
    base::Duration phaseChangeBackoff = kFallbackPhaseChangeBackoff;
    bool reportInternals = false;
    base::Duration reporterInterval = kFallbackReporterInterval;
    Sensitivity sensitivity = Sensitivity(std::string(kFallbackSensitivity));
    std::vector<std::int64_t> loadwardenControlledDevices;
    bool disableChargerPausing = false;
    bool disableChargerPhaseBalancing = false;
    std::vector<std::int64_t> maxGuardControlledDevices;
  };

  // A copy of what is held.
  Values Get() const { return values_.Get(); }
  // Changes what is held, without recording a set.
  void Update(const std::function<void(Values&)>& change) { values_.Update(change); }
  // The settings changed through setters, by setter name, in order.
  std::vector<std::string> Sets() const { return values_.Sets(); }
  // The next setter fails with `e` and changes nothing.
  void FailNextSet(base::Error e) { values_.FailNextSet(std::move(e)); }

  base::Duration GetBalanceGuardBalancingBackoff() const override;
  base::Result<std::string> GetBalanceGuardConfigJSON() const override;
  std::vector<std::int64_t> GetBalanceGuardControlledDevices() const override;
  std::int32_t GetBalanceGuardFuseLimit() const override;
  base::Duration GetBalanceGuardGuardInterval() const override;
  base::Duration GetBalanceGuardInitialPauseInterval() const override;
  base::Duration GetBalanceGuardOverloadBackoff() const override;
  base::Duration GetBalanceGuardPauseBackoff() const override;
  base::Duration GetBalanceGuardPhaseChangeBackoff() const override;
  bool GetBalanceGuardReportInternals() const override;
  base::Duration GetBalanceGuardReporterInterval() const override;
  Sensitivity GetBalanceGuardSensitivity() const override;
  std::vector<std::int64_t> GetLoadwardenControlledDevices() const override;
  bool GetLoadwardenDisableChargerPausing() const override;
  bool GetLoadwardenDisableChargerPhaseBalancing() const override;
  std::vector<std::int64_t> GetMaxGuardControlledDevices() const override;

  base::Result<void> SetBalanceGuardBalancingBackoff(const base::Duration& v) override;
  base::Result<void> SetBalanceGuardControlledDevices(
      const std::optional<std::vector<std::int64_t>>& v) override;
  base::Result<void> SetBalanceGuardFuseLimit(const std::int32_t& v) override;
  base::Result<void> SetBalanceGuardGuardInterval(const base::Duration& v) override;
  base::Result<void> SetBalanceGuardInitialPauseInterval(const base::Duration& v) override;
  base::Result<void> SetBalanceGuardOverloadBackoff(const base::Duration& v) override;
  base::Result<void> SetBalanceGuardPauseBackoff(const base::Duration& v) override;
  base::Result<void> SetBalanceGuardPhaseChangeBackoff(const base::Duration& v) override;
  base::Result<void> SetBalanceGuardReportInternals(const bool& v) override;
  base::Result<void> SetBalanceGuardReporterInterval(const base::Duration& v) override;
  base::Result<void> SetBalanceGuardSensitivity(const Sensitivity& v) override;

 private:
  base::testing::RecordedValues<Values> values_;
};

}  // namespace loadwarden::balanceguard::testing

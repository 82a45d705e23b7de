#pragma once
// A loadwarden ConfigService for tests: every setting is held in memory, starting at its built-in
// fallback, and every setter records the setting it changed; a setter fails when told to, and
// then changes nothing.
//
//   auto cfg = std::make_shared<FakeConfigService>();
//   cfg->SetLoadwardenEnabled(true);
//   cfg->FailNextSet(base::Error("storage: disk full"));
//
// Thread-safe: routes run on the router's workers while the test reads.
#include <string>
#include <utility>
#include <vector>

#include "base/testing/recorded_values.h"
#include "brackenfold/prime/observer/observer.h"
#include "internal/devicemanager/config_service.h"
#include "internal/loadwarden/config_service.h"

namespace loadwarden::loadwarden::testing {

class FakeConfigService final : public ConfigService {
 public:
  struct Values {
    std::vector<std::string> thermostatDownModes, thermostatUpModes, waterHeaterDownModes,
        waterHeaterUpModes;
    devicemanager::ExtractorWhitelist whitelist;
    base::Duration primeIntegrityCheckInterval =
        brackenfold::prime::observer::kFallbackIntegrityInterval;
    base::Duration storeMaxPowerRefreshInterval =
        devicemanager::kFallbackStoreMaxPowerRefreshInterval;
    base::Duration storeMeasurementRetention = devicemanager::kFallbackStoreMeasurementRetention;
    std::vector<std::int64_t> controlledDevices;
    bool disableChargerPausing = false;
    bool disableChargerPhaseBalancing = false;
    bool enabled = false;
    base::Time enabledLastChange;
    base::Duration executionCooldown = kFallbackExecutionCooldown;
    base::Duration guardInterval = kFallbackGuardInterval;
    base::Duration reporterInterval = kFallbackReporterInterval;
    std::string configJSON = "{}";
  };

  // A copy of what is held.
  Values Get() const { return values_.Get(); }
  // Replaces what is held, without recording a set.
  void Put(Values v) { values_.Put(std::move(v)); }
  // The settings changed through setters, by setter name, in order.
  std::vector<std::string> Sets() const { return values_.Sets(); }
  // The next setter fails with `e` and changes nothing.
  void FailNextSet(base::Error e) { values_.FailNextSet(std::move(e)); }

  std::vector<std::string> GetDeviceManagerExtractorThermostatDownModes() const override;
  std::vector<std::string> GetDeviceManagerExtractorThermostatUpModes() const override;
  std::vector<std::string> GetDeviceManagerExtractorWaterHeaterDownModes() const override;
  std::vector<std::string> GetDeviceManagerExtractorWaterHeaterUpModes() const override;
  devicemanager::ExtractorWhitelist GetDeviceManagerExtractorWhitelist() const override;
  base::Duration GetDeviceManagerPrimeIntegrityCheckInterval() const override;
  base::Duration GetDeviceManagerStoreMaxPowerRefreshInterval() const override;
  base::Duration GetDeviceManagerStoreMeasurementRetention() const override;
  base::Result<std::string> GetLoadwardenConfigJSON() const override;
  std::vector<std::int64_t> GetLoadwardenControlledDevices() const override;
  bool GetLoadwardenDisableChargerPausing() const override;
  bool GetLoadwardenDisableChargerPhaseBalancing() const override;
  bool GetLoadwardenEnabled() const override;
  base::Time GetLoadwardenEnabledLastChange() const override;
  base::Duration GetLoadwardenExecutionCooldown() const override;
  base::Duration GetLoadwardenGuardInterval() const override;
  base::Duration GetLoadwardenReporterInterval() const override;

  base::Result<void> SetDeviceManagerExtractorThermostatDownModes(
      const std::vector<std::string>& v) override;
  base::Result<void> SetDeviceManagerExtractorThermostatUpModes(
      const std::vector<std::string>& v) override;
  base::Result<void> SetDeviceManagerExtractorWaterHeaterDownModes(
      const std::vector<std::string>& v) override;
  base::Result<void> SetDeviceManagerExtractorWaterHeaterUpModes(
      const std::vector<std::string>& v) override;
  base::Result<void> SetDeviceManagerExtractorWhitelist(
      const devicemanager::ExtractorWhitelist& v) override;
  base::Result<void> SetDeviceManagerPrimeIntegrityCheckInterval(const base::Duration& v) override;
  base::Result<void> SetDeviceManagerStoreMaxPowerRefreshInterval(const base::Duration& v) override;
  base::Result<void> SetDeviceManagerStoreMeasurementRetention(const base::Duration& v) override;
  base::Result<void> SetLoadwardenDisableChargerPausing(const bool& v) override;
  base::Result<void> SetLoadwardenDisableChargerPhaseBalancing(const bool& v) override;
  base::Result<void> SetLoadwardenEnabled(const bool& v) override;
  base::Result<void> SetLoadwardenExecutionCooldown(const base::Duration& v) override;
  base::Result<void> SetLoadwardenGuardInterval(const base::Duration& v) override;
  base::Result<void> SetLoadwardenReporterInterval(const base::Duration& v) override;

 private:
  base::testing::RecordedValues<Values> values_;
};

}  // namespace loadwarden::loadwarden::testing

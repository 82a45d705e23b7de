#include "internal/loadwarden/testing/fake_config_service.h"

#include <utility>

namespace loadwarden::loadwarden::testing {

FakeConfigService::Values FakeConfigService::Get() const {
  std::lock_guard lock(mu_);
  return values_;
}

void FakeConfigService::Put(Values v) {
  std::lock_guard lock(mu_);
  values_ = std::move(v);
}

std::vector<std::string> FakeConfigService::Sets() const {
  std::lock_guard lock(mu_);
  return sets_;
}

void FakeConfigService::FailNextSet(base::Error e) {
  std::lock_guard lock(mu_);
  failure_ = std::move(e);
}

base::Result<std::string> FakeConfigService::GetLoadwardenConfigJSON() const {
  return read(&Values::configJSON);
}

std::vector<std::string> FakeConfigService::GetDeviceManagerExtractorThermostatDownModes() const {
  return read(&Values::thermostatDownModes);
}
std::vector<std::string> FakeConfigService::GetDeviceManagerExtractorThermostatUpModes() const {
  return read(&Values::thermostatUpModes);
}
std::vector<std::string> FakeConfigService::GetDeviceManagerExtractorWaterHeaterDownModes() const {
  return read(&Values::waterHeaterDownModes);
}
std::vector<std::string> FakeConfigService::GetDeviceManagerExtractorWaterHeaterUpModes() const {
  return read(&Values::waterHeaterUpModes);
}
devicemanager::ExtractorWhitelist FakeConfigService::GetDeviceManagerExtractorWhitelist() const {
  return read(&Values::whitelist);
}
base::Duration FakeConfigService::GetDeviceManagerPrimeIntegrityCheckInterval() const {
  return read(&Values::primeIntegrityCheckInterval);
}
base::Duration FakeConfigService::GetDeviceManagerStoreMaxPowerRefreshInterval() const {
  return read(&Values::storeMaxPowerRefreshInterval);
}
base::Duration FakeConfigService::GetDeviceManagerStoreMeasurementRetention() const {
  return read(&Values::storeMeasurementRetention);
}
std::vector<std::int64_t> FakeConfigService::GetLoadwardenControlledDevices() const {
  return read(&Values::controlledDevices);
}
bool FakeConfigService::GetLoadwardenDisableChargerPausing() const {
  return read(&Values::disableChargerPausing);
}
bool FakeConfigService::GetLoadwardenDisableChargerPhaseBalancing() const {
  return read(&Values::disableChargerPhaseBalancing);
}
bool FakeConfigService::GetLoadwardenEnabled() const { return read(&Values::enabled); }
base::Time FakeConfigService::GetLoadwardenEnabledLastChange() const {
  return read(&Values::enabledLastChange);
}
base::Duration FakeConfigService::GetLoadwardenExecutionCooldown() const {
  return read(&Values::executionCooldown);
}
base::Duration FakeConfigService::GetLoadwardenGuardInterval() const {
  return read(&Values::guardInterval);
}
base::Duration FakeConfigService::GetLoadwardenReporterInterval() const {
  return read(&Values::reporterInterval);
}

base::Result<void> FakeConfigService::SetDeviceManagerExtractorThermostatDownModes(
    const std::vector<std::string>& v) {
  return write("SetDeviceManagerExtractorThermostatDownModes", &Values::thermostatDownModes, v);
}
base::Result<void> FakeConfigService::SetDeviceManagerExtractorThermostatUpModes(
    const std::vector<std::string>& v) {
  return write("SetDeviceManagerExtractorThermostatUpModes", &Values::thermostatUpModes, v);
}
base::Result<void> FakeConfigService::SetDeviceManagerExtractorWaterHeaterDownModes(
    const std::vector<std::string>& v) {
  return write("SetDeviceManagerExtractorWaterHeaterDownModes", &Values::waterHeaterDownModes, v);
}
base::Result<void> FakeConfigService::SetDeviceManagerExtractorWaterHeaterUpModes(
    const std::vector<std::string>& v) {
  return write("SetDeviceManagerExtractorWaterHeaterUpModes", &Values::waterHeaterUpModes, v);
}
base::Result<void> FakeConfigService::SetDeviceManagerExtractorWhitelist(
    const devicemanager::ExtractorWhitelist& v) {
  return write("SetDeviceManagerExtractorWhitelist", &Values::whitelist, v);
}
base::Result<void> FakeConfigService::SetDeviceManagerPrimeIntegrityCheckInterval(
    const base::Duration& v) {
  return write("SetDeviceManagerPrimeIntegrityCheckInterval", &Values::primeIntegrityCheckInterval,
               v);
}
base::Result<void> FakeConfigService::SetDeviceManagerStoreMaxPowerRefreshInterval(
    const base::Duration& v) {
  return write("SetDeviceManagerStoreMaxPowerRefreshInterval",
               &Values::storeMaxPowerRefreshInterval, v);
}
base::Result<void> FakeConfigService::SetDeviceManagerStoreMeasurementRetention(
    const base::Duration& v) {
  return write("SetDeviceManagerStoreMeasurementRetention", &Values::storeMeasurementRetention, v);
}
base::Result<void> FakeConfigService::SetLoadwardenDisableChargerPausing(const bool& v) {
  return write("SetLoadwardenDisableChargerPausing", &Values::disableChargerPausing, v);
}
base::Result<void> FakeConfigService::SetLoadwardenDisableChargerPhaseBalancing(const bool& v) {
  return write("SetLoadwardenDisableChargerPhaseBalancing", &Values::disableChargerPhaseBalancing,
               v);
}
base::Result<void> FakeConfigService::SetLoadwardenEnabled(const bool& v) {
  return write("SetLoadwardenEnabled", &Values::enabled, v);
}
base::Result<void> FakeConfigService::SetLoadwardenExecutionCooldown(const base::Duration& v) {
  return write("SetLoadwardenExecutionCooldown", &Values::executionCooldown, v);
}
base::Result<void> FakeConfigService::SetLoadwardenGuardInterval(const base::Duration& v) {
  return write("SetLoadwardenGuardInterval", &Values::guardInterval, v);
}
base::Result<void> FakeConfigService::SetLoadwardenReporterInterval(const base::Duration& v) {
  return write("SetLoadwardenReporterInterval", &Values::reporterInterval, v);
}

}  // namespace loadwarden::loadwarden::testing

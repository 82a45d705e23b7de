/*
 * Answers loadwarden's settings interface from one in-memory object, values_, which has a member
 * of Values for each setting. A getter reads its member through a pointer to member; the matching
 * setter hands the same pointer to Write, with its own method name and the new value, and returns
 * what Write returns. The methods here take no lock and keep nothing themselves, so locking,
 * recording and failing on demand are left to values_. A getter and its setter must name the same
 * member, or a set would not show in the next get.
 */
#include "internal/loadwarden/testing/fake_config_service.h"

namespace loadwarden::loadwarden::testing {

// The interface allows this read to fail, but here the stored text is simply returned as a
// successful Result.
base::Result<std::string> FakeConfigService::GetLoadwardenConfigJSON() const {
  return values_.Read(&Values::configJSON);
}

// The four mode lists have the same type, so a mixed-up member pointer would still compile; up and
// down, thermostat and water heater have to be matched by eye.
std::vector<std::string> FakeConfigService::GetDeviceManagerExtractorThermostatDownModes() const {
  return values_.Read(&Values::thermostatDownModes);
}
std::vector<std::string> FakeConfigService::GetDeviceManagerExtractorThermostatUpModes() const {
  return values_.Read(&Values::thermostatUpModes);
}
std::vector<std::string> FakeConfigService::GetDeviceManagerExtractorWaterHeaterDownModes() const {
  return values_.Read(&Values::waterHeaterDownModes);
}
std::vector<std::string> FakeConfigService::GetDeviceManagerExtractorWaterHeaterUpModes() const {
  return values_.Read(&Values::waterHeaterUpModes);
}
devicemanager::ExtractorWhitelist FakeConfigService::GetDeviceManagerExtractorWhitelist() const {
  return values_.Read(&Values::whitelist);
}
// Durations are returned as stored values; turning them into text such as "12h0m0s" happens in the
// route, not here.
base::Duration FakeConfigService::GetDeviceManagerPrimeIntegrityCheckInterval() const {
  return values_.Read(&Values::primeIntegrityCheckInterval);
}
base::Duration FakeConfigService::GetDeviceManagerStoreMaxPowerRefreshInterval() const {
  return values_.Read(&Values::storeMaxPowerRefreshInterval);
}
base::Duration FakeConfigService::GetDeviceManagerStoreMeasurementRetention() const {
  return values_.Read(&Values::storeMeasurementRetention);
}
// This list, the config JSON and the time of the last change have getters but no setters here, so
// a test puts them straight into the values, as with Update.
std::vector<std::int64_t> FakeConfigService::GetLoadwardenControlledDevices() const {
  return values_.Read(&Values::controlledDevices);
}
bool FakeConfigService::GetLoadwardenDisableChargerPausing() const {
  return values_.Read(&Values::disableChargerPausing);
}
bool FakeConfigService::GetLoadwardenDisableChargerPhaseBalancing() const {
  return values_.Read(&Values::disableChargerPhaseBalancing);
}
bool FakeConfigService::GetLoadwardenEnabled() const { return values_.Read(&Values::enabled); }
// A value of its own, not derived from enabled: SetLoadwardenEnabled names only the enabled
// member, so a test that needs a matching time has to put one.
base::Time FakeConfigService::GetLoadwardenEnabledLastChange() const {
  return values_.Read(&Values::enabledLastChange);
}
base::Duration FakeConfigService::GetLoadwardenExecutionCooldown() const {
  return values_.Read(&Values::executionCooldown);
}
base::Duration FakeConfigService::GetLoadwardenGuardInterval() const {
  return values_.Read(&Values::guardInterval);
}
base::Duration FakeConfigService::GetLoadwardenReporterInterval() const {
  return values_.Read(&Values::reporterInterval);
}

// The name given to Write is a plain string that the compiler does not check against the method,
// so it must be changed together with it.
base::Result<void> FakeConfigService::SetDeviceManagerExtractorThermostatDownModes(
    const std::vector<std::string>& v) {
  return values_.Write("SetDeviceManagerExtractorThermostatDownModes", &Values::thermostatDownModes,
                       v);
}
base::Result<void> FakeConfigService::SetDeviceManagerExtractorThermostatUpModes(
    const std::vector<std::string>& v) {
  return values_.Write("SetDeviceManagerExtractorThermostatUpModes", &Values::thermostatUpModes, v);
}
base::Result<void> FakeConfigService::SetDeviceManagerExtractorWaterHeaterDownModes(
    const std::vector<std::string>& v) {
  return values_.Write("SetDeviceManagerExtractorWaterHeaterDownModes",
                       &Values::waterHeaterDownModes, v);
}
base::Result<void> FakeConfigService::SetDeviceManagerExtractorWaterHeaterUpModes(
    const std::vector<std::string>& v) {
  return values_.Write("SetDeviceManagerExtractorWaterHeaterUpModes", &Values::waterHeaterUpModes,
                       v);
}
// The list is replaced as a whole; there is no merging with the entries held before.
base::Result<void> FakeConfigService::SetDeviceManagerExtractorWhitelist(
    const devicemanager::ExtractorWhitelist& v) {
  return values_.Write("SetDeviceManagerExtractorWhitelist", &Values::whitelist, v);
}
base::Result<void> FakeConfigService::SetDeviceManagerPrimeIntegrityCheckInterval(
    const base::Duration& v) {
  return values_.Write("SetDeviceManagerPrimeIntegrityCheckInterval",
                       &Values::primeIntegrityCheckInterval, v);
}
// This interval and the measurement retention below are both base::Duration, so only the name and
// the member pointer keep them apart.
base::Result<void> FakeConfigService::SetDeviceManagerStoreMaxPowerRefreshInterval(
    const base::Duration& v) {
  return values_.Write("SetDeviceManagerStoreMaxPowerRefreshInterval",
                       &Values::storeMaxPowerRefreshInterval, v);
}
base::Result<void> FakeConfigService::SetDeviceManagerStoreMeasurementRetention(
    const base::Duration& v) {
  return values_.Write("SetDeviceManagerStoreMeasurementRetention",
                       &Values::storeMeasurementRetention, v);
}
base::Result<void> FakeConfigService::SetLoadwardenDisableChargerPausing(const bool& v) {
  return values_.Write("SetLoadwardenDisableChargerPausing", &Values::disableChargerPausing, v);
}
base::Result<void> FakeConfigService::SetLoadwardenDisableChargerPhaseBalancing(const bool& v) {
  return values_.Write("SetLoadwardenDisableChargerPhaseBalancing",
                       &Values::disableChargerPhaseBalancing, v);
}
// The set_enabled command ends here. When a test has armed a failure, Write's error goes back
// through this return to the route, which answers with an error report, and enabled keeps its old
// value.
base::Result<void> FakeConfigService::SetLoadwardenEnabled(const bool& v) {
  return values_.Write("SetLoadwardenEnabled", &Values::enabled, v);
}
base::Result<void> FakeConfigService::SetLoadwardenExecutionCooldown(const base::Duration& v) {
  return values_.Write("SetLoadwardenExecutionCooldown", &Values::executionCooldown, v);
}
// Takes the duration already decoded: a command with "90m" arrives as 90 minutes, with no range
// check at this level.
base::Result<void> FakeConfigService::SetLoadwardenGuardInterval(const base::Duration& v) {
  return values_.Write("SetLoadwardenGuardInterval", &Values::guardInterval, v);
}
base::Result<void> FakeConfigService::SetLoadwardenReporterInterval(const base::Duration& v) {
  return values_.Write("SetLoadwardenReporterInterval", &Values::reporterInterval, v);
}

}  // namespace loadwarden::loadwarden::testing

/*
 * Answers the max guard getters and setters from values held in memory. A getter reads one field
 * of Values through a member pointer; a setter passes Write its own name, the field and the new
 * value, and returns what Write returns. All of them go through the shared values_, so this code
 * takes no lock and keeps no state of its own.
 */
#include "internal/maxguard/testing/fake_config_service.h"

namespace loadwarden::maxguard::testing {

// The two loadwarden settings have a getter here but no setter, as max guard code only reads them
// through this class.
bool FakeConfigService::GetLoadwardenDisableChargerPausing() const {
  return values_.Read(&Values::disableChargerPausing);
}
bool FakeConfigService::GetLoadwardenDisableChargerPhaseBalancing() const {
  return values_.Read(&Values::disableChargerPhaseBalancing);
}
// The JSON is a stored string of its own and is not assembled from the other fields. No setter
// below names it, so a changed interval or limit does not show up in it.
base::Result<std::string> FakeConfigService::GetMaxGuardConfigJSON() const {
  return values_.Read(&Values::configJSON);
}
std::vector<std::int64_t> FakeConfigService::GetMaxGuardControlledDevices() const {
  return values_.Read(&Values::controlledDevices);
}
// Hands out the held interval without checking its sign; a caller that cannot use a negative one
// has to replace it itself.
base::Duration FakeConfigService::GetMaxGuardGuardInterval() const {
  return values_.Read(&Values::guardInterval);
}
double FakeConfigService::GetMaxGuardHourlyEnergyLimit() const {
  return values_.Read(&Values::hourlyEnergyLimit);
}
base::Duration FakeConfigService::GetMaxGuardMinimalTimeLeft() const {
  return values_.Read(&Values::minimalTimeLeft);
}
base::Duration FakeConfigService::GetMaxGuardPowerRefreshInterval() const {
  return values_.Read(&Values::powerRefreshInterval);
}
base::Duration FakeConfigService::GetMaxGuardReporterInterval() const {
  return values_.Read(&Values::reporterInterval);
}
double FakeConfigService::GetMaxGuardSafetyBuffer() const {
  return values_.Read(&Values::safetyBuffer);
}
base::Duration FakeConfigService::GetMaxGuardScaleDownPeriod() const {
  return values_.Read(&Values::scaleDownPeriod);
}
base::Duration FakeConfigService::GetMaxGuardTolerancePeriod() const {
  return values_.Read(&Values::tolerancePeriod);
}

// The name is a plain string literal that does not follow a rename of the method, so both must be
// changed together, as in the setters below.
base::Result<void> FakeConfigService::SetMaxGuardControlledDevices(
    const std::vector<std::int64_t>& v) {
  return values_.Write("SetMaxGuardControlledDevices", &Values::controlledDevices, v);
}
base::Result<void> FakeConfigService::SetMaxGuardGuardInterval(const base::Duration& v) {
  return values_.Write("SetMaxGuardGuardInterval", &Values::guardInterval, v);
}
// The limit reaches Write without a range check, so a test can hold values that a route would
// refuse.
base::Result<void> FakeConfigService::SetMaxGuardHourlyEnergyLimit(const double& v) {
  return values_.Write("SetMaxGuardHourlyEnergyLimit", &Values::hourlyEnergyLimit, v);
}
base::Result<void> FakeConfigService::SetMaxGuardMinimalTimeLeft(const base::Duration& v) {
  return values_.Write("SetMaxGuardMinimalTimeLeft", &Values::minimalTimeLeft, v);
}
base::Result<void> FakeConfigService::SetMaxGuardPowerRefreshInterval(const base::Duration& v) {
  return values_.Write("SetMaxGuardPowerRefreshInterval", &Values::powerRefreshInterval, v);
}
base::Result<void> FakeConfigService::SetMaxGuardReporterInterval(const base::Duration& v) {
  return values_.Write("SetMaxGuardReporterInterval", &Values::reporterInterval, v);
}
base::Result<void> FakeConfigService::SetMaxGuardSafetyBuffer(const double& v) {
  return values_.Write("SetMaxGuardSafetyBuffer", &Values::safetyBuffer, v);
}
base::Result<void> FakeConfigService::SetMaxGuardScaleDownPeriod(const base::Duration& v) {
  return values_.Write("SetMaxGuardScaleDownPeriod", &Values::scaleDownPeriod, v);
}
base::Result<void> FakeConfigService::SetMaxGuardTolerancePeriod(const base::Duration& v) {
  return values_.Write("SetMaxGuardTolerancePeriod", &Values::tolerancePeriod, v);
}

}  // namespace loadwarden::maxguard::testing

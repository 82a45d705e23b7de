#include "internal/maxguard/testing/fake_config_service.h"

#include <utility>

namespace loadwarden::maxguard::testing {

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

bool FakeConfigService::GetLoadwardenDisableChargerPausing() const {
  return read(&Values::disableChargerPausing);
}
bool FakeConfigService::GetLoadwardenDisableChargerPhaseBalancing() const {
  return read(&Values::disableChargerPhaseBalancing);
}
base::Result<std::string> FakeConfigService::GetMaxGuardConfigJSON() const {
  return read(&Values::configJSON);
}
std::vector<std::int64_t> FakeConfigService::GetMaxGuardControlledDevices() const {
  return read(&Values::controlledDevices);
}
base::Duration FakeConfigService::GetMaxGuardGuardInterval() const {
  return read(&Values::guardInterval);
}
double FakeConfigService::GetMaxGuardHourlyEnergyLimit() const {
  return read(&Values::hourlyEnergyLimit);
}
base::Duration FakeConfigService::GetMaxGuardMinimalTimeLeft() const {
  return read(&Values::minimalTimeLeft);
}
base::Duration FakeConfigService::GetMaxGuardPowerRefreshInterval() const {
  return read(&Values::powerRefreshInterval);
}
base::Duration FakeConfigService::GetMaxGuardReporterInterval() const {
  return read(&Values::reporterInterval);
}
double FakeConfigService::GetMaxGuardSafetyBuffer() const { return read(&Values::safetyBuffer); }
base::Duration FakeConfigService::GetMaxGuardScaleDownPeriod() const {
  return read(&Values::scaleDownPeriod);
}
base::Duration FakeConfigService::GetMaxGuardTolerancePeriod() const {
  return read(&Values::tolerancePeriod);
}

base::Result<void> FakeConfigService::SetMaxGuardControlledDevices(
    const std::vector<std::int64_t>& v) {
  return write("SetMaxGuardControlledDevices", &Values::controlledDevices, v);
}
base::Result<void> FakeConfigService::SetMaxGuardGuardInterval(const base::Duration& v) {
  return write("SetMaxGuardGuardInterval", &Values::guardInterval, v);
}
base::Result<void> FakeConfigService::SetMaxGuardHourlyEnergyLimit(const double& v) {
  return write("SetMaxGuardHourlyEnergyLimit", &Values::hourlyEnergyLimit, v);
}
base::Result<void> FakeConfigService::SetMaxGuardMinimalTimeLeft(const base::Duration& v) {
  return write("SetMaxGuardMinimalTimeLeft", &Values::minimalTimeLeft, v);
}
base::Result<void> FakeConfigService::SetMaxGuardPowerRefreshInterval(const base::Duration& v) {
  return write("SetMaxGuardPowerRefreshInterval", &Values::powerRefreshInterval, v);
}
base::Result<void> FakeConfigService::SetMaxGuardReporterInterval(const base::Duration& v) {
  return write("SetMaxGuardReporterInterval", &Values::reporterInterval, v);
}
base::Result<void> FakeConfigService::SetMaxGuardSafetyBuffer(const double& v) {
  return write("SetMaxGuardSafetyBuffer", &Values::safetyBuffer, v);
}
base::Result<void> FakeConfigService::SetMaxGuardScaleDownPeriod(const base::Duration& v) {
  return write("SetMaxGuardScaleDownPeriod", &Values::scaleDownPeriod, v);
}
base::Result<void> FakeConfigService::SetMaxGuardTolerancePeriod(const base::Duration& v) {
  return write("SetMaxGuardTolerancePeriod", &Values::tolerancePeriod, v);
}

}  // namespace loadwarden::maxguard::testing

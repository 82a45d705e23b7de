#include "internal/balanceguard/testing/fake_config_service.h"

#include <utility>

namespace loadwarden::balanceguard::testing {

FakeConfigService::Values FakeConfigService::Get() const {
  std::lock_guard lock(mu_);
  return values_;
}

void FakeConfigService::Update(const std::function<void(Values&)>& change) {
  std::lock_guard lock(mu_);
  change(values_);
}

std::vector<std::string> FakeConfigService::Sets() const {
  std::lock_guard lock(mu_);
  return sets_;
}

void FakeConfigService::FailNextSet(base::Error e) {
  std::lock_guard lock(mu_);
  failure_ = std::move(e);
}

base::Duration FakeConfigService::GetBalanceGuardBalancingBackoff() const { return read(&Values::balancingBackoff); }
base::Result<std::string> FakeConfigService::GetBalanceGuardConfigJSON() const { return read(&Values::configJSON); }
std::vector<std::int64_t> FakeConfigService::GetBalanceGuardControlledDevices() const {
  auto ids = read(&Values::controlledDevices);
  if (ids.size() > 1) ids.resize(1);
  return ids;
}
std::int32_t FakeConfigService::GetBalanceGuardFuseLimit() const { return read(&Values::fuseLimit); }
base::Duration FakeConfigService::GetBalanceGuardGuardInterval() const { return read(&Values::guardInterval); }
base::Duration FakeConfigService::GetBalanceGuardInitialPauseInterval() const { return read(&Values::initialPauseInterval); }
base::Duration FakeConfigService::GetBalanceGuardOverloadBackoff() const { return read(&Values::overloadBackoff); }
base::Duration FakeConfigService::GetBalanceGuardPauseBackoff() const { return read(&Values::pauseBackoff); }
base::Duration FakeConfigService::GetBalanceGuardPhaseChangeBackoff() const { return read(&Values::phaseChangeBackoff); }
bool FakeConfigService::GetBalanceGuardReportInternals() const { return read(&Values::reportInternals); }
base::Duration FakeConfigService::GetBalanceGuardReporterInterval() const { return read(&Values::reporterInterval); }
Sensitivity FakeConfigService::GetBalanceGuardSensitivity() const { return read(&Values::sensitivity); }
std::vector<std::int64_t> FakeConfigService::GetLoadwardenControlledDevices() const { return read(&Values::loadwardenControlledDevices); }
bool FakeConfigService::GetLoadwardenDisableChargerPausing() const { return read(&Values::disableChargerPausing); }
bool FakeConfigService::GetLoadwardenDisableChargerPhaseBalancing() const { return read(&Values::disableChargerPhaseBalancing); }

base::Result<void> FakeConfigService::SetBalanceGuardBalancingBackoff(const base::Duration& v) {
  return write("SetBalanceGuardBalancingBackoff", &Values::balancingBackoff, v);
}
base::Result<void> FakeConfigService::SetBalanceGuardControlledDevices(const std::optional<std::vector<std::int64_t>>& v) {
  return write("SetBalanceGuardControlledDevices", &Values::controlledDevices, v.value_or(std::vector<std::int64_t>{}));
}
base::Result<void> FakeConfigService::SetBalanceGuardFuseLimit(const std::int32_t& v) {
  return write("SetBalanceGuardFuseLimit", &Values::fuseLimit, v);
}
base::Result<void> FakeConfigService::SetBalanceGuardGuardInterval(const base::Duration& v) {
  return write("SetBalanceGuardGuardInterval", &Values::guardInterval, v);
}
base::Result<void> FakeConfigService::SetBalanceGuardInitialPauseInterval(const base::Duration& v) {
  return write("SetBalanceGuardInitialPauseInterval", &Values::initialPauseInterval, v);
}
base::Result<void> FakeConfigService::SetBalanceGuardOverloadBackoff(const base::Duration& v) {
  return write("SetBalanceGuardOverloadBackoff", &Values::overloadBackoff, v);
}
base::Result<void> FakeConfigService::SetBalanceGuardPauseBackoff(const base::Duration& v) {
  return write("SetBalanceGuardPauseBackoff", &Values::pauseBackoff, v);
}
base::Result<void> FakeConfigService::SetBalanceGuardPhaseChangeBackoff(const base::Duration& v) {
  return write("SetBalanceGuardPhaseChangeBackoff", &Values::phaseChangeBackoff, v);
}
base::Result<void> FakeConfigService::SetBalanceGuardReportInternals(const bool& v) {
  return write("SetBalanceGuardReportInternals", &Values::reportInternals, v);
}
base::Result<void> FakeConfigService::SetBalanceGuardReporterInterval(const base::Duration& v) {
  return write("SetBalanceGuardReporterInterval", &Values::reporterInterval, v);
}
base::Result<void> FakeConfigService::SetBalanceGuardSensitivity(const Sensitivity& v) {
  return write("SetBalanceGuardSensitivity", &Values::sensitivity, v);
}

}  // namespace loadwarden::balanceguard::testing

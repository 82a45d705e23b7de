/*
 * Serves the balance guard's settings from a single set of values in memory. Each getter reads one
 * field through a member pointer, and each setter passes Write the same field together with the
 * setter's own name. The controlled devices are the exception to this plain pairing, as they are
 * shortened on the way out. The raw JSON and the settings of loadwarden and the max guard have a
 * getter but no setter here.
 */
#include "internal/balanceguard/testing/fake_config_service.h"

namespace loadwarden::balanceguard::testing {

base::Duration FakeConfigService::GetBalanceGuardBalancingBackoff() const {
  return values_.Read(&Values::balancingBackoff);
}
// Reads its own field and is not assembled from the others, so a changed fuse limit, for example,
// does not show up in this text.
base::Result<std::string> FakeConfigService::GetBalanceGuardConfigJSON() const {
  return values_.Read(&Values::configJSON);
}
std::vector<std::int64_t> FakeConfigService::GetBalanceGuardControlledDevices() const {
  auto ids = values_.Read(&Values::controlledDevices);
  // Shortens the local list only: with 7 and 9 held, the caller gets 7 and both stay stored. The
  // size check matters for an empty list, which resize(1) would turn into one made-up device id 0.
  if (ids.size() > 1) ids.resize(1);
  return ids;
}
std::int32_t FakeConfigService::GetBalanceGuardFuseLimit() const {
  return values_.Read(&Values::fuseLimit);
}
base::Duration FakeConfigService::GetBalanceGuardGuardInterval() const {
  return values_.Read(&Values::guardInterval);
}
base::Duration FakeConfigService::GetBalanceGuardInitialPauseInterval() const {
  return values_.Read(&Values::initialPauseInterval);
}
base::Duration FakeConfigService::GetBalanceGuardOverloadBackoff() const {
  return values_.Read(&Values::overloadBackoff);
}
base::Duration FakeConfigService::GetBalanceGuardPauseBackoff() const {
  return values_.Read(&Values::pauseBackoff);
}
base::Duration FakeConfigService::GetBalanceGuardPhaseChangeBackoff() const {
  return values_.Read(&Values::phaseChangeBackoff);
}
bool FakeConfigService::GetBalanceGuardReportInternals() const {
  return values_.Read(&Values::reportInternals);
}
base::Duration FakeConfigService::GetBalanceGuardReporterInterval() const {
  return values_.Read(&Values::reporterInterval);
}
Sensitivity FakeConfigService::GetBalanceGuardSensitivity() const {
  return values_.Read(&Values::sensitivity);
}
// Handed out whole, unlike the balance guard's own list: 7 and 9 come back as 7 and 9.
std::vector<std::int64_t> FakeConfigService::GetLoadwardenControlledDevices() const {
  return values_.Read(&Values::loadwardenControlledDevices);
}
bool FakeConfigService::GetLoadwardenDisableChargerPausing() const {
  return values_.Read(&Values::disableChargerPausing);
}
bool FakeConfigService::GetLoadwardenDisableChargerPhaseBalancing() const {
  return values_.Read(&Values::disableChargerPhaseBalancing);
}
std::vector<std::int64_t> FakeConfigService::GetMaxGuardControlledDevices() const {
  return values_.Read(&Values::maxGuardControlledDevices);
}

// When adding a setter by copying one, change the name and the field pointer together. The
// durations share one type, so the compiler would not notice a value written to the wrong one.
base::Result<void> FakeConfigService::SetBalanceGuardBalancingBackoff(const base::Duration& v) {
  return values_.Write("SetBalanceGuardBalancingBackoff", &Values::balancingBackoff, v);
}
base::Result<void> FakeConfigService::SetBalanceGuardControlledDevices(
    const std::optional<std::vector<std::int64_t>>& v) {
  // An absent list is stored as an empty one, so the two cannot be told apart afterwards. A longer
  // list is passed on uncut; the limit of one id is applied by the getter.
  return values_.Write("SetBalanceGuardControlledDevices", &Values::controlledDevices,
                       v.value_or(std::vector<std::int64_t>{}));
}
base::Result<void> FakeConfigService::SetBalanceGuardFuseLimit(const std::int32_t& v) {
  return values_.Write("SetBalanceGuardFuseLimit", &Values::fuseLimit, v);
}
// Neither this setter nor the others check the value: a negative interval is passed on as given,
// and replacing it is up to the reader.
base::Result<void> FakeConfigService::SetBalanceGuardGuardInterval(const base::Duration& v) {
  return values_.Write("SetBalanceGuardGuardInterval", &Values::guardInterval, v);
}
base::Result<void> FakeConfigService::SetBalanceGuardInitialPauseInterval(const base::Duration& v) {
  return values_.Write("SetBalanceGuardInitialPauseInterval", &Values::initialPauseInterval, v);
}
base::Result<void> FakeConfigService::SetBalanceGuardOverloadBackoff(const base::Duration& v) {
  return values_.Write("SetBalanceGuardOverloadBackoff", &Values::overloadBackoff, v);
}
base::Result<void> FakeConfigService::SetBalanceGuardPauseBackoff(const base::Duration& v) {
  return values_.Write("SetBalanceGuardPauseBackoff", &Values::pauseBackoff, v);
}
base::Result<void> FakeConfigService::SetBalanceGuardPhaseChangeBackoff(const base::Duration& v) {
  return values_.Write("SetBalanceGuardPhaseChangeBackoff", &Values::phaseChangeBackoff, v);
}
base::Result<void> FakeConfigService::SetBalanceGuardReportInternals(const bool& v) {
  return values_.Write("SetBalanceGuardReportInternals", &Values::reportInternals, v);
}
base::Result<void> FakeConfigService::SetBalanceGuardReporterInterval(const base::Duration& v) {
  return values_.Write("SetBalanceGuardReporterInterval", &Values::reporterInterval, v);
}
base::Result<void> FakeConfigService::SetBalanceGuardSensitivity(const Sensitivity& v) {
  return values_.Write("SetBalanceGuardSensitivity", &Values::sensitivity, v);
}

}  // namespace loadwarden::balanceguard::testing

/*
 * Getters and setters that all go through one shared holder, values_. A getter passes Read a
 * pointer to the member it wants and returns the result. A setter passes Write a pointer to the
 * member, the new value and its own method name as text. No method here checks or converts a
 * value, so a setter that takes a duration accepts a zero or negative one as readily as a positive
 * one, unless Write refuses it.
 */
#include "internal/reporter/testing/fake_config_service.h"

namespace loadwarden::reporter::testing {

using V = FakeConfigService::Values;

std::vector<std::int64_t> FakeConfigService::GetBalanceGuardControlledDevices() const {
  return values_.Read(&V::balanceControlled);
}
std::vector<std::int64_t> FakeConfigService::GetLoadwardenControlledDevices() const {
  return values_.Read(&V::loadwardenControlled);
}
bool FakeConfigService::GetLoadwardenEnabled() const { return values_.Read(&V::enabled); }
base::Time FakeConfigService::GetLoadwardenEnabledLastChange() const {
  return values_.Read(&V::enabledLastChange);
}
std::vector<std::int64_t> FakeConfigService::GetPriceGuardControlledDevices() const {
  return values_.Read(&V::priceControlled);
}
std::int32_t FakeConfigService::GetReporterForceSendDays() const {
  return values_.Read(&V::forceSendDays);
}
base::Duration FakeConfigService::GetReporterInterval() const { return values_.Read(&V::interval); }
base::Duration FakeConfigService::GetReporterJitter() const { return values_.Read(&V::jitter); }
base::Time FakeConfigService::GetReporterLastSendAt() const { return values_.Read(&V::lastSendAt); }
base::Duration FakeConfigService::GetReporterTimeout() const { return values_.Read(&V::timeout); }

// The name is a plain string in every setter, so renaming a method leaves its text behind; change
// both together. Write's result is returned as it is.
base::Result<void> FakeConfigService::SetReporterForceSendDays(const std::int32_t& v) {
  return values_.Write("SetReporterForceSendDays", &V::forceSendDays, v);
}
base::Result<void> FakeConfigService::SetReporterInterval(const base::Duration& v) {
  return values_.Write("SetReporterInterval", &V::interval, v);
}
base::Result<void> FakeConfigService::SetReporterJitter(const base::Duration& v) {
  return values_.Write("SetReporterJitter", &V::jitter, v);
}
base::Result<void> FakeConfigService::SetReporterLastSendAt(const base::Time& v) {
  return values_.Write("SetReporterLastSendAt", &V::lastSendAt, v);
}
base::Result<void> FakeConfigService::SetReporterTimeout(const base::Duration& v) {
  return values_.Write("SetReporterTimeout", &V::timeout, v);
}

}  // namespace loadwarden::reporter::testing

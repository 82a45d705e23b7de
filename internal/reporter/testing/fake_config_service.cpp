#include "internal/reporter/testing/fake_config_service.h"

namespace loadwarden::reporter::testing {

using V = FakeConfigService::Values;

V FakeConfigService::Get() const {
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

std::vector<std::int64_t> FakeConfigService::GetBalanceGuardControlledDevices() const {
  return read(&V::balanceControlled);
}
std::vector<std::int64_t> FakeConfigService::GetLoadwardenControlledDevices() const {
  return read(&V::loadwardenControlled);
}
bool FakeConfigService::GetLoadwardenEnabled() const { return read(&V::enabled); }
base::Time FakeConfigService::GetLoadwardenEnabledLastChange() const {
  return read(&V::enabledLastChange);
}
std::vector<std::int64_t> FakeConfigService::GetPriceGuardControlledDevices() const {
  return read(&V::priceControlled);
}
std::int32_t FakeConfigService::GetReporterForceSendDays() const { return read(&V::forceSendDays); }
base::Duration FakeConfigService::GetReporterInterval() const { return read(&V::interval); }
base::Duration FakeConfigService::GetReporterJitter() const { return read(&V::jitter); }
base::Time FakeConfigService::GetReporterLastSendAt() const { return read(&V::lastSendAt); }
base::Duration FakeConfigService::GetReporterTimeout() const { return read(&V::timeout); }

base::Result<void> FakeConfigService::SetReporterForceSendDays(const std::int32_t& v) {
  return write("SetReporterForceSendDays", &V::forceSendDays, v);
}
base::Result<void> FakeConfigService::SetReporterInterval(const base::Duration& v) {
  return write("SetReporterInterval", &V::interval, v);
}
base::Result<void> FakeConfigService::SetReporterJitter(const base::Duration& v) {
  return write("SetReporterJitter", &V::jitter, v);
}
base::Result<void> FakeConfigService::SetReporterLastSendAt(const base::Time& v) {
  return write("SetReporterLastSendAt", &V::lastSendAt, v);
}
base::Result<void> FakeConfigService::SetReporterTimeout(const base::Duration& v) {
  return write("SetReporterTimeout", &V::timeout, v);
}

}  // namespace loadwarden::reporter::testing

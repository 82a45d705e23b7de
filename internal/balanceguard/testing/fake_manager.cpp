/*
 * Stands in for the manager by recording calls and returning the devices a test has put, with all
 * its state under one mutex. Guard and ChargingChanged add to their records under the lock and
 * notify after releasing it, which lets WaitForGuards wake and count.
 */
#include "internal/balanceguard/testing/fake_manager.h"

#include <utility>

namespace loadwarden::balanceguard::testing {

void FakeManager::PutEligibleDevices(devicemanager::Controllers devices) {
  std::lock_guard lock(mu_);
  devices_ = std::move(devices);
}

std::vector<bool> FakeManager::Guards() const {
  std::lock_guard lock(mu_);
  return guards_;
}

// Counts from construction, not from this call: after two cycles, waiting for another one takes n
// = 3. It returns at once when enough calls were already made.
bool FakeManager::WaitForGuards(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return guards_.size() >= n; });
}

void FakeManager::FailNextGuard(base::Error e) {
  std::lock_guard lock(mu_);
  failNext_ = std::move(e);
}

std::size_t FakeManager::EligibleDevicesCount() const {
  std::lock_guard lock(mu_);
  return devices_.size();
}

devicemanager::Controllers FakeManager::GetEligibleDevices() const {
  std::lock_guard lock(mu_);
  return devices_;
}

base::Result<void> FakeManager::Guard(bool force) {
  std::optional<base::Error> fail;
  {
    std::lock_guard lock(mu_);
    guards_.push_back(force);
    // Takes the error and clears it in one step under the lock, so exactly one Guard call fails
    // even when several run at once.
    fail = std::exchange(failNext_, std::nullopt);
  }
  changed_.notify_all();
  if (fail) return base::Fail(std::move(*fail));
  return {};
}

base::Result<void> FakeManager::ChargingChanged(std::int64_t deviceID) {
  {
    std::lock_guard lock(mu_);
    chargingChanges_.push_back(deviceID);
  }
  changed_.notify_all();
  return {};
}

std::vector<std::int64_t> FakeManager::ChargingChanges() const {
  std::lock_guard lock(mu_);
  return chargingChanges_;
}

}  // namespace loadwarden::balanceguard::testing

/*
 * Keeps the devices, status, result and cycle count behind one mutex, so a test can set answers
 * while other threads call the manager. Getters return copies, which stay valid after a later set.
 */
#include "internal/maxguard/testing/fake_manager.h"

#include <utility>

namespace loadwarden::maxguard::testing {

base::Result<void> FakeManager::ApplySchedule() {
  std::lock_guard lock(mu_);
  // Counted before the result is returned, so a cycle set to fail counts as well.
  ++cycles_;
  changed_.notify_all();
  return applyResult_;
}

std::size_t FakeManager::EligibleDevicesCount() const {
  std::lock_guard lock(mu_);
  return devices_.size();
}

base::Result<maxguard::EnergyStatus> FakeManager::EnergyStatus() const {
  std::lock_guard lock(mu_);
  return status_;
}

devicemanager::Controllers FakeManager::GetEligibleDevices() const {
  std::lock_guard lock(mu_);
  return devices_;
}

void FakeManager::SetEligibleDevices(devicemanager::Controllers devices) {
  std::lock_guard lock(mu_);
  devices_ = std::move(devices);
}

void FakeManager::SetEnergyStatus(base::Result<maxguard::EnergyStatus> status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}

void FakeManager::SetApplyResult(base::Result<void> result) {
  std::lock_guard lock(mu_);
  applyResult_ = std::move(result);
}

std::size_t FakeManager::Cycles() const {
  std::lock_guard lock(mu_);
  return cycles_;
}

bool FakeManager::WaitForCycles(std::size_t n, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is checked before waiting, so cycles that ran earlier count and a spurious
  // wake-up does not end the wait.
  return changed_.wait_for(lock, timeout, [&] { return cycles_ >= n; });
}

}  // namespace loadwarden::maxguard::testing

#pragma once
// A max guard Manager for tests of its callers (routes, reporter, tasks, handlers): it answers
// with the eligible devices and the status the test set and counts the cycles it was asked for.
//
//   auto manager = std::make_shared<FakeManager>();
//   manager->SetEligibleDevices({heater});
//   manager->SetEnergyStatus(base::Fail("max_guard: no main ..."));
//   manager->WaitForCycles(1);                    // after the change handler has run
//
// Thread-safe: every operation runs under one mutex.
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "internal/maxguard/manager.h"

namespace loadwarden::maxguard::testing {

class FakeManager final : public Manager {
 public:
  base::Result<void> ApplySchedule() override;
  std::size_t EligibleDevicesCount() const override;
  base::Result<maxguard::EnergyStatus> EnergyStatus() const override;
  devicemanager::Controllers GetEligibleDevices() const override;

  void SetEligibleDevices(devicemanager::Controllers devices);
  void SetEnergyStatus(base::Result<maxguard::EnergyStatus> status);
  // What ApplySchedule returns from now on.
  void SetApplyResult(base::Result<void> result);
  std::size_t Cycles() const;
  // Blocks until at least `n` cycles were asked for; false after `timeout`.
  bool WaitForCycles(std::size_t n, base::Duration timeout = std::chrono::seconds(30)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  devicemanager::Controllers devices_;
  base::Result<maxguard::EnergyStatus> status_ = maxguard::EnergyStatus{};
  base::Result<void> applyResult_{};
  std::size_t cycles_ = 0;
};

}  // namespace loadwarden::maxguard::testing

#pragma once
// A balance guard Manager for tests: the eligible devices are whatever the test puts, every
// Guard call is recorded with its force flag, and a Guard fails when told to.
//
//   auto manager = std::make_shared<FakeManager>();
//   manager->PutEligibleDevices({charger});
//   manager->FailNextGuard(base::Error("balance_guard: failed to ensure balancing actions"));
//   ASSERT_TRUE(manager->WaitForGuards(1, 10s));   // a handler thread ran one cycle
//
// Thread-safe: routes, tasks and handlers call it from their own threads while the test reads.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/balanceguard/manager.h"

namespace loadwarden::balanceguard::testing {

class FakeManager final : public Manager {
 public:
  void PutEligibleDevices(devicemanager::Controllers devices);
  // The force flags of the Guard calls so far, in order.
  std::vector<bool> Guards() const;
  // Waits until at least `n` Guard calls were made; false when `timeout` passed first.
  bool WaitForGuards(std::size_t n, std::chrono::milliseconds timeout) const;
  // The next Guard is recorded and fails with `e`.
  void FailNextGuard(base::Error e);

  std::size_t EligibleDevicesCount() const override;
  devicemanager::Controllers GetEligibleDevices() const override;
  base::Result<void> Guard(bool force) override;
  // Recorded; never fails.
  base::Result<void> ChargingChanged(std::int64_t deviceID) override;
  std::vector<std::int64_t> ChargingChanges() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  devicemanager::Controllers devices_;
  std::vector<bool> guards_;
  std::vector<std::int64_t> chargingChanges_;
  std::optional<base::Error> failNext_;
};

}  // namespace loadwarden::balanceguard::testing

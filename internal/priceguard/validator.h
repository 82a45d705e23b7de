#pragma once
// The checks a new list of charging schedules must pass before the price guard stores it: every
// entry names an existing car charger, no charger appears twice, each charger's days, hours and
// guaranteed hours are in range with no weekday given twice, and no two enabled schedules of a
// charger compete for the same charging hours.
//
//   auto validator = NewChargingSchedulesValidator(NewDeviceProvider(store));
//   if (auto ok = validator->Validate(schedules); !ok) return ok;   // the first failing check
//
// The errors carry no prefix: the setting route wraps them. The validator holds its provider
// (shared) and the fixed list of checks; Validate reads the device store, which guards itself,
// so it may be called from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "internal/devicemanager/device.h"
#include "internal/devicemanager/store.h"
#include "internal/priceguard/charging_schedule.h"

namespace loadwarden::priceguard {

// Finds the device a charging schedule names.
class DeviceProvider {
 public:
  virtual ~DeviceProvider() = default;
  // The device that answers to the id, or null.
  virtual std::shared_ptr<devicemanager::BaseComponent> GetDevice(std::int32_t id) const = 0;
};

// Over the device store's GetDeviceByID; shares the store.
std::shared_ptr<DeviceProvider> NewDeviceProvider(std::shared_ptr<devicemanager::Store> store);

class ChargingSchedulesValidator {
 public:
  using Check = std::function<base::Result<void>(const ChargingSchedules&)>;

  ChargingSchedulesValidator(std::shared_ptr<DeviceProvider> devices, std::vector<Check> checks);

  // Runs the checks in order; the first failure, unchanged.
  base::Result<void> Validate(const ChargingSchedules& schedules) const;

 private:
  std::shared_ptr<DeviceProvider> devices_;
  std::vector<Check> checks_;
};

// The four checks in their order: unknown or unsuitable devices, duplicated devices, invalid
// schedules, overlapping schedules.
std::shared_ptr<ChargingSchedulesValidator> NewChargingSchedulesValidator(
    std::shared_ptr<DeviceProvider> devices);

}  // namespace loadwarden::priceguard

/*
 * Decides whether a list of charging schedules is acceptable by running four checks over it and
 * handing back the first error. NewChargingSchedulesValidator binds the device lookup into the
 * first check and fixes the order; Validate walks the list and stops at the first failure. The
 * order matters: when the overlap check runs, every day is already within 0 to 7, every hour
 * within 0 to 23 and the guaranteed hours within 1 to 24. Nothing is kept from one call to the
 * next.
 */
#include "internal/priceguard/validator.h"

#include <set>
#include <utility>

namespace loadwarden::priceguard {
namespace {

class deviceProvider final : public DeviceProvider {
 public:
  // The store must not be null, as each lookup dereferences it directly.
  explicit deviceProvider(std::shared_ptr<devicemanager::Store> store) : store_(std::move(store)) {}

  std::shared_ptr<devicemanager::BaseComponent> GetDevice(std::int32_t id) const override {
    return store_->GetDeviceByID(id);
  }

 private:
  std::shared_ptr<devicemanager::Store> store_;
};

// A null entry is no record at all; the first check refuses it, so the later checks, which run
// only when it passed, never meet one.
base::Result<void> searchForUnsupportedDevices(const DeviceProvider& devices,
                                               const ChargingSchedules& schedules) {
  for (const auto& c : schedules) {
    if (!c) return base::Fail("invalid charging schedules: null entry");
    auto device = devices.GetDevice(c->DeviceID);
    // Null has to be ruled out before Category() is called on the device. Unknown ids and known
    // devices of another category get different messages.
    if (!device)
      return base::Fail(
          "device with ID {} does not exist or is not suitable for charging schedules",
          c->DeviceID);
    if (device->Category() != devicemanager::DeviceCategoryCarCharging)
      return base::Fail("device with ID {} is not suitable for charging schedules", c->DeviceID);
  }
  return {};
}

// insert().second is false when the id is already in the set, so the error comes at the second
// entry for a charger. An empty list passes.
base::Result<void> searchForDuplicatedDevices(const ChargingSchedules& schedules) {
  std::set<std::int32_t> seen;
  for (const auto& c : schedules)
    if (c && !seen.insert(c->DeviceID).second)
      return base::Fail("duplicated charging schedule for device ID {}", c->DeviceID);
  return {};
}

// One set of weekdays for the whole charger: an enabled schedule may not repeat a day that any
// earlier schedule lists, and Sunday may be named once only, as 0 or as 7.
bool daysOfWeekAreInvalid(const ChargingSchedule& c) {
  std::set<std::int32_t> seen;
  for (const auto& s : c.Schedules) {
    if (s.DaysOfWeek.empty()) return true;
    for (std::int32_t d : s.DaysOfWeek) {
      if (d < 0 || d > 7) return true;
      // Looked up before the day is inserted, so {3, 3} in one enabled schedule fails on its
      // second 3. A disabled schedule skips this test but still records its days: disabled {1}
      // then enabled {1} fails, the reverse order passes.
      if (s.Enabled && seen.contains(d)) return true;
      // Applies to disabled schedules too, so 0 and 7 clash wherever they stand in the charger's
      // schedules.
      if ((d == 0 || d == 7) && (seen.contains(0) || seen.contains(7))) return true;
      seen.insert(d);
    }
  }
  return false;
}

base::Result<void> searchForInvalidSchedules(const ChargingSchedules& schedules) {
  for (const auto& c : schedules) {
    if (!c) continue;
    // All of a charger's days are judged before any of its hours. Disabled schedules are held to
    // the same ranges as enabled ones.
    if (daysOfWeekAreInvalid(*c))
      return base::Fail("invalid charging schedules for device ID {}: days of week are invalid",
                        c->DeviceID);
    for (const auto& s : c->Schedules) {
      if (s.Hour < 0 || s.Hour > 23)
        return base::Fail(
            "invalid charging schedule for device ID {}: hour ({}) must be between 0 "
            "and 23",
            c->DeviceID, s.Hour);
      if (s.GuaranteedHours < 1 || s.GuaranteedHours > 24)
        return base::Fail(
            "invalid charging schedule for device ID {}: guaranteed hours ({}) must "
            "be between 1 and 24",
            c->DeviceID, s.GuaranteedHours);
    }
  }
  return {};
}

// Tries every ordered pair of enabled schedules, because isOverlapping is given only the
// guaranteed hours of `a`; the reversed pair covers those of `b`. A charger with a single schedule
// has no pair and passes.
bool areSchedulesOverlapping(const ChargingSchedule& c) {
  const auto& all = c.Schedules;
  for (std::size_t a = 0; a < all.size(); ++a) {
    if (!all[a].Enabled) continue;
    for (std::int32_t d : all[a].DaysOfWeek)
      for (std::size_t b = 0; b < all.size(); ++b)
        if (b != a && all[b].Enabled &&
            all[b].isOverlapping(d, all[a].Hour, all[a].GuaranteedHours))
          return true;
  }
  return false;
}

base::Result<void> searchForOverlappingSchedules(const ChargingSchedules& schedules) {
  for (const auto& c : schedules)
    if (c && areSchedulesOverlapping(*c))
      return base::Fail("overlapping charging schedules for device ID {}", c->DeviceID);
  return {};
}

}  // namespace

std::shared_ptr<DeviceProvider> NewDeviceProvider(std::shared_ptr<devicemanager::Store> store) {
  return std::make_shared<deviceProvider>(std::move(store));
}

ChargingSchedulesValidator::ChargingSchedulesValidator(std::shared_ptr<DeviceProvider> devices,
                                                       std::vector<Check> checks)
    : devices_(std::move(devices)), checks_(std::move(checks)) {}

base::Result<void> ChargingSchedulesValidator::Validate(const ChargingSchedules& schedules) const {
  for (const auto& check : checks_)
    if (auto ok = check(schedules); !ok) return ok;
  return {};
}

std::shared_ptr<ChargingSchedulesValidator> NewChargingSchedulesValidator(
    std::shared_ptr<DeviceProvider> devices) {
  // The lambda copies the shared pointer, so the list must be built before `devices` is moved into
  // the validator below.
  std::vector<ChargingSchedulesValidator::Check> checks{
      [devices](const ChargingSchedules& s) { return searchForUnsupportedDevices(*devices, s); },
      searchForDuplicatedDevices,
      searchForInvalidSchedules,
      searchForOverlappingSchedules,
  };
  return std::make_shared<ChargingSchedulesValidator>(std::move(devices), std::move(checks));
}

}  // namespace loadwarden::priceguard

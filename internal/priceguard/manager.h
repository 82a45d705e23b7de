#pragma once
// The price guard: it keeps the water heaters and car chargers the user put under its control
// running in the cheap hours of each day and idle in the dear ones, and secures a charger's
// guaranteed hours before its departure. It commands nothing: each run turns the valid price
// schedule into one optimisation schedule per category, gives a charger in session with a
// departure its own adjusted copy, and hands the scheduler the whole set of spans (tier
// "optimization", source "price_guard") in one reconciliation.
//
//   auto manager = NewManager(cfg, store, energyPriceManager, scheduler, clock);
//   scheduler->RegisterEligibleDevicesProvider(manager);
//   tasks: Task(cfg, manager, reporter, [lw] { return lw->IsEnabled(); }, store)  // routes.h
//   if (auto r = manager->ApplySchedule(); !r) ...
//
// Ownership: built once at start-up and shared; it keeps the collaborators it is given.
// Thread-safe without a lock of its own: every call reads the settings, the device store, the
// price schedule and the scheduler afresh; ApplySchedule ends in one reconciliation, which the
// scheduler performs under its own lock, so of two runs at once the later set wins.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ampwise/price/schedule.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "brackenfold/task/task.h"
#include "internal/devicemanager/collections.h"
#include "internal/devicemanager/components.h"
#include "internal/devicemanager/store.h"
#include "internal/priceguard/charging_schedule.h"
#include "internal/priceguard/config_service.h"
#include "internal/priceguard/optimization.h"
#include "internal/schedule/model.h"
#include "internal/schedule/scheduler.h"

namespace loadwarden::priceguard {

// What the price guard reads of the energy price manager.
class EnergyPriceManager {
 public:
  virtual ~EnergyPriceManager() = default;
  // A delivery area is configured.
  virtual bool IsConfigured() const = 0;
  // The schedule of the valid stored report; fails without a delivery area or a valid report.
  // Shared and never changed once handed out.
  virtual base::Result<std::shared_ptr<const ampwise::price::Schedule>> ActivePriceSchedule()
      const = 0;
};

// The categories the price guard serves, in order: "water_heating", "car_charging".
const devicemanager::DeviceCategories& validCategories();

// The served categories' schedules, by category.
using OptimizationSchedules = std::map<devicemanager::DeviceCategory, OptimizationSchedule>;

class Manager : public schedule::EligibleDevicesProvider {
 public:
  // Turns the current prices into the price guard's spans and reconciles them with the
  // scheduler; without a delivery area or a controlled device, ends its spans. Fails only as
  // the scheduler's reconciliation fails, with its error unchanged.
  virtual base::Result<void> ApplySchedule() = 0;
  virtual std::int64_t EligibleDevicesCount() const = 0;
  // Ends now every running user override ("override", not "forced_override") of a device the
  // price guard does not control, whichever guard controls it.
  virtual base::Result<void> ExpireOrphanedOverrides() = 0;
  // Ends now every running user override of the devices, collected first and expired in order;
  // the first failure stops the work and is returned unchanged.
  virtual base::Result<void> ExpireOverrides(const std::vector<std::int64_t>& deviceIDs) = 0;
  // The departure the price guard plans for the charger's running session, in the zone of the
  // prices; the zero time while loadwarden is disabled, for a device the price guard does not
  // control, or without a session, a charging schedule, a valid price schedule or a departure.
  virtual base::Time GetActiveDepartureTime(std::int64_t deviceID) const = 0;
  // Water heaters and car chargers, in the store's order; no chargers while charger pausing is
  // disabled.
  devicemanager::Controllers GetEligibleDevices() const override = 0;
  // The category's schedule for the current prices, without any departure.
  virtual OptimizationSchedule GetOptimizationSchedule(
      const devicemanager::DeviceCategory& category) const = 0;
  // A delivery area is configured and at least one device is controlled.
  virtual bool IsConfigured() const = 0;
};

// `clock` tells the day of the fallback schedule (the environment's wall clock in the service) and
// must outlive the manager.
std::shared_ptr<Manager> NewManager(std::shared_ptr<ConfigService> cfg,
                                    std::shared_ptr<devicemanager::Store> deviceStore,
                                    std::shared_ptr<EnergyPriceManager> energyPriceManager,
                                    std::shared_ptr<schedule::Scheduler> scheduler,
                                    const base::Clock& clock);

// The category's periods for the price schedule `prices` (null: none): one per price, sorted by
// start, active with reason "low_price" where the price's percentile within its day is at most
// `demarcationPercentile`, else inactive with "high_price". Without prices, the fallback day of
// `now`.
OptimizationSchedule CalculateOptimizationSchedule(const devicemanager::DeviceCategory& category,
                                                   const ampwise::price::Schedule* prices,
                                                   std::int64_t demarcationPercentile,
                                                   const base::Time& now);
// One active period over the day of `now` in its zone, midnight to midnight (23 or 25 hours on a
// change day).
OptimizationSchedule makeFallbackSchedule(const devicemanager::DeviceCategory& category,
                                          const OptimizationMode& mode,
                                          const OptimizationReason& reason, const base::Time& now);
// One pending span per period, in order: kept scaled up while active, scaled down otherwise,
// each with revert, so that a device is given back the state it had before the price guard took
// it when the guard lets go of it (the scheduler hands the state on from span to span).
schedule::Spans spans(const OptimizationSchedule& periods, std::int64_t deviceID);

// The guard task: ApplySchedule every "guard_interval" (read now; a negative one gives way to
// 30 s with a warning), while `enabled` (the
// loadwarden manager's IsEnabled) agrees and the store has its first device list; a failure is
// logged and the task goes on.
brackenfold::task::Task TaskGuard(std::shared_ptr<ConfigService> cfg,
                                  std::shared_ptr<Manager> manager,
                                  brackenfold::task::Voter enabled,
                                  std::shared_ptr<devicemanager::Store> deviceStore);

}  // namespace loadwarden::priceguard

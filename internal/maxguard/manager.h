#pragma once
// The max guard manager runs the max guard's cycle: it keeps the household's energy in each clock
// hour below the hourly limit by handing the scheduler balancing actions for the controlled
// chargers and, when those are not enough, a ten-minute scale-down span for one more controlled
// device per cycle, telling the user when the limit is exceeded or exceeding it is imminent. Every
// cycle that reaches the engine records the energy status and the decision in InfluxDB.
//
//   auto manager = NewManager(cfg, store, watcher, scheduler, alert, engine, notify, timeline,
//                             logger, detector, repository, clock);
//   scheduler->RegisterEligibleDevicesProvider(manager);
//   if (auto r = manager->ApplySchedule(); !r) log::Error(...);   // guard task, change handler
//
// The manager commands no device itself: the loadwarden guard cycle applies what the scheduler
// holds.
//
// Ownership: built once at start-up and shared; it keeps the collaborators it is given.
// Thread-safe: one cycle at a time under the manager's own lock, held across the scheduler
// calls, the alert writes, the wait for the meter's power (which the service's stop ends) and the
// hand-off of the data points, which the repository takes without waiting for InfluxDB (the
// service gives it the queued one). EnergyStatus,
// GetEligibleDevices and EligibleDevicesCount take no lock and change nothing.
#include <cstddef>
#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "brackenfold/notification/notification.h"
#include "internal/charger/capability.h"
#include "internal/devicemanager/collections.h"
#include "internal/devicemanager/store.h"
#include "internal/devicemanager/watcher.h"
#include "internal/maxguard/alert_state.h"
#include "internal/maxguard/config_service.h"
#include "internal/maxguard/engine.h"
#include "internal/maxguard/status.h"
#include "internal/schedule/operation_log.h"
#include "internal/schedule/scheduler.h"
#include "internal/timeseries/loadwarden_repository.h"

namespace loadwarden::maxguard {

class Manager : public schedule::EligibleDevicesProvider {
 public:
  // One cycle; see the package comment. Without a main meter it cleans up and ends without error.
  virtual base::Result<void> ApplySchedule() = 0;
  virtual std::size_t EligibleDevicesCount() const = 0;
  // The status now, without refreshing the meter or touching the alert; "max_guard: no main
  // electricity meter was found in the device store" without a main meter.
  virtual base::Result<maxguard::EnergyStatus> EnergyStatus() const = 0;
  // The store's controllers of the categories heating, water heating and car charging, in the
  // store's order.
  devicemanager::Controllers GetEligibleDevices() const override = 0;
};

// `clock` gives the cycle's time: the status, the power's age, the guard interval and the
// scale-down spans (the environment's wall clock in the service); it must outlive the manager.
std::shared_ptr<Manager> NewManager(
    std::shared_ptr<ConfigService> cfg, std::shared_ptr<devicemanager::Store> deviceStore,
    std::shared_ptr<devicemanager::Watcher> deviceWatcher,
    std::shared_ptr<schedule::Scheduler> scheduler, std::shared_ptr<AlertState> alertState,
    std::shared_ptr<Engine> engine,
    std::shared_ptr<brackenfold::notification::Notification> notificationManager,
    std::shared_ptr<brackenfold::notification::Timeline> timelineManager,
    std::shared_ptr<schedule::OperationLogger> logger, std::shared_ptr<charger::Detector> detector,
    std::shared_ptr<timeseries::LoadwardenRepository> repository, const base::Clock& clock);

}  // namespace loadwarden::maxguard

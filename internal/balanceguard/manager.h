#pragma once
// The balance guard's cycle: it reads the main meter's phase currents and the settings into a
// household, snapshots the one controlled charger, lets the engine hold the cycle or advise, and
// hands the advice to the scheduler as balancing actions of source "balance_guard" and pause
// spans of tier "balance". What it decided goes to the guards' InfluxDB database as
// "balancing_recommendations" and "balancing_decisions" points. It also names the chargers the
// balance guard may control, for the scheduler, the routes and the reports.
//
//   auto state = NewState(db);                 // fatal "failed to load alert state" on error
//   auto manager = NewManager(cfg, store, scheduler, logger, *state, engine, detector, repo);
//   scheduler->RegisterEligibleDevicesProvider(manager);
//   if (auto r = manager->Guard(/*force=*/true); !r) log::Error(...);
//
// A cycle that is not forced is skipped while less than "guard_interval" has passed since the
// last guardianship. Without a main meter or a controlled charger every action and pause span of
// the balance guard is withdrawn. Currents of the main meter older than a minute hold the cycle:
// a silent meter must not let a charger ramp up against a fuse nobody measures, and a running
// pause is extended meanwhile, so that it cannot end with nobody watching the fuse.
//
// Ownership: built once at start-up; keeps the collaborators it is given.
// Thread-safe: cycles run one at a time under the manager's guard lock, the outermost lock;
// a second caller waits for the first. The data points are handed over under it, so the
// repository must take them without waiting for InfluxDB (the service gives it the queued one).
// GetEligibleDevices and EligibleDevicesCount take no lock of the manager and may run beside a
// cycle.
#include <cstddef>
#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "internal/balanceguard/config_service.h"
#include "internal/balanceguard/engine.h"
#include "internal/balanceguard/state.h"
#include "internal/charger/capability.h"
#include "internal/devicemanager/collections.h"
#include "internal/devicemanager/store.h"
#include "internal/schedule/operation_log.h"
#include "internal/schedule/scheduler.h"
#include "internal/timeseries/loadwarden_repository.h"

namespace loadwarden::balanceguard {

class Manager : public schedule::EligibleDevicesProvider {
 public:
  // The number of eligible devices.
  virtual std::size_t EligibleDevicesCount() const = 0;
  // Every load-balancing-capable charger of the store, in the store's order.
  devicemanager::Controllers GetEligibleDevices() const override = 0;
  // One cycle; a forced one is never skipped. Fails only when the scheduler refuses the
  // actions ("balance_guard: failed to ensure balancing actions: ...") or the spans
  // ("balance_guard: failed to ensure schedule spans: ..."); data-point and record failures
  // are logged and the cycle's result stands.
  virtual base::Result<void> Guard(bool force) = 0;
};

// `systemClock` stamps the data points (the operating system's clock in the service) and must
// outlive the manager; the skip rule, the staleness of the currents and the recorded time follow
// the process clock.
std::shared_ptr<Manager> NewManager(
    std::shared_ptr<const ConfigService> cfg, std::shared_ptr<devicemanager::Store> deviceStore,
    std::shared_ptr<schedule::Scheduler> scheduler,
    std::shared_ptr<schedule::OperationLogger> logger, std::shared_ptr<State> alertState,
    std::shared_ptr<const Engine> engine, std::shared_ptr<const charger::Detector> detector,
    std::shared_ptr<timeseries::LoadwardenRepository> repository, const base::Clock& systemClock);

}  // namespace loadwarden::balanceguard

#pragma once
// The balance guard's cycle: it reads the main meter's phase currents and the settings into a
// household, snapshots the one controlled charger, lets the engine hold the cycle or advise, and
// hands the advice to the scheduler as balancing actions of source "balance_guard" and pause
// spans of tier "balance". What it decided goes to the guards' InfluxDB database as
// "balancing_recommendations" and "balancing_decisions" points. It also names the chargers the
// balance guard may control, for the scheduler, the routes and the reports.
//
//   auto state = NewState(db, clock);          // fatal "failed to load alert state" on error
//   auto manager =
//       NewManager(cfg, store, scheduler, logger, *state, engine, detector, repo, clock);
//   scheduler->RegisterEligibleDevicesProvider(manager);
//   if (auto r = manager->Guard(/*force=*/true); !r) log::Error(...);
//
// A cycle that is not forced is skipped while less than "guard_interval" has passed since the
// last guardianship. An action answers the household it was decided for: a charger's action is
// withdrawn as soon as its charging starts or stops (a stop, a restart, the end of its session),
// and every action when the broker connection comes back after a loss; the guard then decides
// again from the first main-meter report made after that, never from readings of before. Without a
// main meter or a controlled charger every action and pause span of the balance guard is withdrawn.
// Currents of the main meter older than a minute hold the cycle: a silent meter must not let a
// charger ramp up against a fuse nobody measures, and a running pause is extended meanwhile, so
// that it cannot end with nobody watching the fuse.
//
// Ownership: built once at start-up; keeps the collaborators it is given.
// Thread-safe: cycles run one at a time under the manager's guard lock, the outermost lock;
// a second caller waits for the first. The data points are handed over under it, so the
// repository must take them without waiting for InfluxDB (the service gives it the queued one).
// GetEligibleDevices and EligibleDevicesCount take no lock of the manager and may run beside a
// cycle.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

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
  // Withdraws the action of the controlled charger `deviceID` when its charging started or
  // stopped since the guard last looked at it; any other device changes nothing. Fails only when
  // the scheduler refuses ("balance_guard: failed to withdraw balancing actions: ...").
  virtual base::Result<void> ChargingChanged(std::int64_t deviceID) = 0;
};

// The token of the broker connection's next renewal after a loss (the MQTT transport's
// ConnectionRenewed); none for a guard that is never told.
using ConnectionRenewals = std::function<std::stop_token()>;

// `clock` stamps the data points and the pause spans and measures the skip rule and the staleness
// of the currents (the environment's wall clock in the service); it must outlive the manager.
// `connectionRenewals` is asked for a token at once and after each renewal; the withdrawal runs on
// the thread that renews the connection, and the manager's destruction waits for one that is
// running.
std::shared_ptr<Manager> NewManager(
    std::shared_ptr<const ConfigService> cfg, std::shared_ptr<devicemanager::Store> deviceStore,
    std::shared_ptr<schedule::Scheduler> scheduler,
    std::shared_ptr<schedule::OperationLogger> logger, std::shared_ptr<State> alertState,
    std::shared_ptr<const Engine> engine, std::shared_ptr<const charger::Detector> detector,
    std::shared_ptr<timeseries::LoadwardenRepository> repository, const base::Clock& clock,
    ConnectionRenewals connectionRenewals = nullptr);

}  // namespace loadwarden::balanceguard

#pragma once
// What drives the balance guard besides its routes: the eligible-devices reporter, its three
// periodic tasks (guard cycle, report, amperage watcher) and its four event handlers.
//
//   auto reporter = NewReporter(mqtt, manager);
//   listener handlers: NewMainMeterCurrentUpdateEventHandler(manager, lwManager),
//                      NewDeviceCurrentUpdateEventHandler(detector),
//                      NewChargerStateUpdateEventHandler(manager),
//                      NewDeviceRefreshEventHandler(reporter)
//   tasks:             Task(cfg, manager, lwManager, reporter, watcher, store)
//
// The main meter's phase currents and a change of "controlled_devices" start a forced cycle, as
// the periodic task starts an unforced one, and only while loadwarden is enabled. Every device
// current report feeds the capability detector, enabled or not.
//
// Ownership: built once at start-up; each keeps the collaborators it is given. Thread-safe: one
// report at a time under the reporter's lock; cycles are serialised by the manager itself.
#include <chrono>
#include <memory>
#include <vector>

#include "base/error.h"
#include "brackenfold/event/listener.h"
#include "brackenfold/task/task.h"
#include "internal/balanceguard/config_service.h"
#include "internal/balanceguard/detector.h"
#include "internal/balanceguard/manager.h"
#include "internal/charger/capability.h"
#include "internal/devicemanager/store.h"
#include "internal/loadwarden/manager.h"
#include "trelkit/publisher.h"

namespace loadwarden::balanceguard {

class Reporter {
 public:
  virtual ~Reporter() = default;
  // Publishes the eligible devices when they differ from the last list published (or none was);
  // a failed publish is "balance_guard: failed to publish eligible devices report: ..." and is
  // tried again next time.
  virtual base::Result<void> ReportEligibleDevices() = 0;
};

// Reports on kReportTopic through `publisher` (the MQTT transport).
std::shared_ptr<Reporter> NewReporter(std::shared_ptr<trelkit::Publisher> publisher,
                                      std::shared_ptr<Manager> manager);

// "balance_guard_main_meter_current_update_handler": a forced cycle on every main-meter phase
// current ("A", "import") and on every change of the balance guard's "controlled_devices", while
// loadwarden is enabled; a failure is logged.
brackenfold::event::Handler NewMainMeterCurrentUpdateEventHandler(
    std::shared_ptr<Manager> manager, std::shared_ptr<loadwarden::Manager> loadwardenManager);
// "balance_guard_device_current_update_handler": every device's phase current report feeds the
// capability detector.
brackenfold::event::Handler NewDeviceCurrentUpdateEventHandler(
    std::shared_ptr<charger::Detector> detector);
// "balance_guard_charger_state_update_handler": every device's state report lets the manager
// withdraw the action of a controlled charger whose charging started or stopped; a failure is
// logged.
brackenfold::event::Handler NewChargerStateUpdateEventHandler(std::shared_ptr<Manager> manager);
// "balance_guard_device_refresh_handler": an eligible-devices report on every "devices_refresh"
// of the device store; a failure is logged.
brackenfold::event::Handler NewDeviceRefreshEventHandler(std::shared_ptr<Reporter> reporter);

// The amperage watcher's pace: well inside the 30 s after which readings count as stale.
inline constexpr base::Duration kWatchInterval = std::chrono::seconds(10);

// The guard task (an unforced cycle every "guard_interval", only while loadwarden is enabled
// and the device store is ready), the report task (every "reporter_interval") and the amperage
// watcher (every 10 s while the store is ready); both intervals are read now, a negative one
// giving way to its fallback (config_service.h). Each run logs its failure and the task goes on.
std::vector<brackenfold::task::Task> Task(const std::shared_ptr<ConfigService>& cfg,
                                          std::shared_ptr<Manager> manager,
                                          std::shared_ptr<loadwarden::Manager> loadwardenManager,
                                          std::shared_ptr<Reporter> reporter,
                                          std::shared_ptr<Watcher> watcher,
                                          std::shared_ptr<devicemanager::Store> deviceStore);

}  // namespace loadwarden::balanceguard

#pragma once
// The max guard's periodic and event-driven work: the guard task that runs the cycle, the task
// that reports the eligible devices, and the two event handlers that report after a device
// refresh and run a cycle at once when the controlled devices change.
//
//   auto tasks = Task(cfg, manager, reporter, loadwardenManager, store);   // guard, then report
//   handlers: NewDeviceRefreshEventHandler(reporter),
//             NewConfigurationChangeHandler(manager, loadwardenManager)
//
// The guard runs only while loadwarden is enabled (and, on its task, once the device store has
// completed a refresh); the report runs regardless. Every failure is logged at error level with
// the error in the "error" field, and the task or handler goes on.
//
// The tasks and handlers keep only what they were built with; each runs on its own thread, and
// the guard cycles of the task and of the change handler follow each other under the manager's
// own lock.
#include <memory>
#include <vector>

#include "base/time.h"
#include "brackenfold/event/listener.h"
#include "brackenfold/task/task.h"
#include "internal/devicemanager/store.h"
#include "internal/loadwarden/manager.h"
#include "internal/maxguard/config_service.h"
#include "internal/maxguard/manager.h"
#include "internal/maxguard/reporter.h"

namespace loadwarden::maxguard {

// The guard task (a cycle every "guard_interval", only while loadwarden is enabled and the device
// store is ready) and the eligible-devices report (every "reporter_interval", without voters);
// both intervals are read now, so a change takes effect at the next start. A negative stored
// interval gives way to its fallback (config_service.h).
std::vector<brackenfold::task::Task> Task(const std::shared_ptr<ConfigService>& cfg,
                                          std::shared_ptr<Manager> manager,
                                          std::shared_ptr<Reporter> reporter,
                                          std::shared_ptr<loadwarden::Manager> loadwardenManager,
                                          std::shared_ptr<devicemanager::Store> deviceStore);

// "max_guard_device_refresh_handler", queue of 10: a report on every "devices_refresh" of the
// device store.
brackenfold::event::Handler NewDeviceRefreshEventHandler(std::shared_ptr<Reporter> reporter);

// "max_guard_configuration_change_handler", queue of 10: a cycle on every configuration change of
// the max guard's "controlled_devices" while loadwarden is enabled.
brackenfold::event::Handler NewConfigurationChangeHandler(
    std::shared_ptr<Manager> manager, std::shared_ptr<loadwarden::Manager> loadwardenManager);

}  // namespace loadwarden::maxguard

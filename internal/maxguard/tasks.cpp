/*
 * Wires the max guard's manager and reporter into periodic tasks and event handlers. Both the
 * guard task and the configuration handler end in the manager's ApplySchedule, while the report
 * task and the device refresh handler share one reporting helper. Each callback holds shared
 * pointers to what it calls, so those objects live at least as long as the callback. Results are
 * checked inside the callbacks, so an error ends in the log and is not passed on.
 */
#include "internal/maxguard/tasks.h"

#include <fmt/format.h>

#include <utility>

#include "base/log.h"
#include "brackenfold/config/handlers.h"
#include "internal/devicemanager/events.h"

namespace loadwarden::maxguard {
namespace {

namespace event = brackenfold::event;
namespace task = brackenfold::task;

// Borrows the reporter only for the call; the calling lambdas own it through their captured
// pointer.
void reportEligibleDevices(Reporter& reporter) {
  if (auto r = reporter.ReportEligibleDevices(); !r)
    base::log::Failure(kServiceName, "failed to report eligible devices", r.error());
}

}  // namespace

std::vector<task::Task> Task(const std::shared_ptr<ConfigService>& cfg,
                             std::shared_ptr<Manager> manager, std::shared_ptr<Reporter> reporter,
                             std::shared_ptr<loadwarden::Manager> loadwardenManager,
                             std::shared_ptr<devicemanager::Store> deviceStore) {
  // The config service is needed only during this call; the tasks get the resulting values, not
  // the service.
  auto guardInterval =
      task::IntervalSetting(kServiceName, "guard_interval", cfg->GetMaxGuardGuardInterval(),
                            settings::kGuardInterval.Fallback);
  auto reporterInterval =
      task::IntervalSetting(kServiceName, "reporter_interval", cfg->GetMaxGuardReporterInterval(),
                            settings::kReporterInterval.Fallback);
  // Asks the manager anew at every vote, so switching loadwarden on or off takes effect without
  // rebuilding the tasks.
  task::Voter enabled = [loadwardenManager = std::move(loadwardenManager)] {
    return loadwardenManager->IsEnabled();
  };
  return {
      task::New(
          [manager = std::move(manager)] {
            if (auto r = manager->ApplySchedule(); !r)
              base::log::Failure(kServiceName, "failed to apply max guard schedule", r.error());
          },
          guardInterval, std::move(enabled), devicemanager::StoreIsReady(std::move(deviceStore))),
      task::New([reporter = std::move(reporter)] { reportEligibleDevices(*reporter); },
                reporterInterval),
  };
}

event::Handler NewDeviceRefreshEventHandler(std::shared_ptr<Reporter> reporter) {
  return event::NewHandler(
      fmt::format("{}_device_refresh_handler", kServiceName),
      [reporter = std::move(reporter)](const event::Event&) { reportEligibleDevices(*reporter); },
      10, {devicemanager::WaitForDevicesRefresh()});
}

event::Handler NewConfigurationChangeHandler(
    std::shared_ptr<Manager> manager, std::shared_ptr<loadwarden::Manager> loadwardenManager) {
  return event::NewHandler(
      fmt::format("{}_{}_handler", kServiceName, "configuration_change"),
      [manager = std::move(manager),
       loadwardenManager = std::move(loadwardenManager)](const event::Event&) {
        // No voters are passed to this handler, so it makes the enabled check itself; an event
        // arriving while disabled is dropped, not deferred.
        if (!loadwardenManager->IsEnabled()) return;
        if (auto r = manager->ApplySchedule(); !r)
          base::log::Failure(kServiceName, "failed to apply schedule", r.error());
      },
      10, {brackenfold::config::WaitForConfigurationUpdate(kServiceName, "controlled_devices")});
}

}  // namespace loadwarden::maxguard

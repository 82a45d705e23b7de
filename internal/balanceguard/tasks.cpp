/*
 * Connects the balance guard to what drives it: events from devices and configuration, and three
 * timed tasks. Main-meter updates and a changed controlled charger force a guard cycle, while the
 * timer asks for an unforced one. Eligible devices are likewise reported both on a device refresh
 * and at an interval, through the same kind of Reporter. Failures from the manager, the reporter
 * and the watcher end in the log here, so the next event or tick simply tries again.
 */
#include "internal/balanceguard/tasks.h"

#include <fmt/format.h>

#include <utility>

#include "base/log.h"
#include "brackenfold/config/handlers.h"
#include "internal/balanceguard/routes.h"
#include "internal/devicemanager/events.h"
#include "internal/schedule/eligible_devices_reporter.h"

namespace loadwarden::balanceguard {
namespace {

namespace event = brackenfold::event;

// The callers are callbacks without a return value, so the error has to be logged here or it would
// be lost. `force` is true from the event handler and false from the timed task.
void guard(Manager& manager, bool force) {
  if (auto r = manager.Guard(force); !r) {
    base::log::Failure(kServiceName, "failed to perform balance guardianship", r.error());
  }
}

void reportEligibleDevices(Reporter& reporter) {
  if (auto r = reporter.ReportEligibleDevices(); !r) {
    base::log::Failure(kServiceName, "failed to report eligible devices", r.error());
  }
}

}  // namespace

std::shared_ptr<Reporter> NewReporter(std::shared_ptr<trelkit::Publisher> publisher,
                                      std::shared_ptr<Manager> manager) {
  return std::make_shared<schedule::EligibleDevicesReporterAs<Reporter>>(
      kServiceName, std::move(publisher), std::move(manager));
}

event::Handler NewMainMeterCurrentUpdateEventHandler(
    std::shared_ptr<Manager> manager, std::shared_ptr<loadwarden::Manager> loadwardenManager) {
  return event::NewHandler(fmt::format("{}_main_meter_current_update_handler", kServiceName),
                           [manager = std::move(manager),
                            loadwardenManager = std::move(loadwardenManager)](const event::Event&) {
                             // The timed task is held back by a voter, but this handler has none
                             // and must ask for itself. Without this line a disabled manager would
                             // still run forced cycles.
                             if (!loadwardenManager->IsEnabled()) return;
                             guard(*manager, true);
                           },
                           10,
                           {event::Or({devicemanager::WaitForMainMeterCurrentUpdate(),
                                       brackenfold::config::WaitForConfigurationUpdate(
                                           kServiceName, "controlled_devices")})});
}

event::Handler NewDeviceCurrentUpdateEventHandler(std::shared_ptr<charger::Detector> detector) {
  return event::NewHandler(
      fmt::format("{}_device_current_update_handler", kServiceName),
      [detector = std::move(detector)](const event::Event& e) {
        // The detector gets only the device id and not the measurement; an event with another
        // payload is ignored.
        if (auto update = e.PayloadAs<devicemanager::MeasurementUpdateEvent>()) {
          detector->Detect(update->DeviceID);
        }
      },
      10, {devicemanager::WaitForAnyDeviceCurrentUpdate()});
}

event::Handler NewChargerStateUpdateEventHandler(std::shared_ptr<Manager> manager) {
  return event::NewHandler(
      fmt::format("{}_charger_state_update_handler", kServiceName),
      [manager = std::move(manager)](const event::Event& e) {
        auto update = e.PayloadAs<devicemanager::StateUpdateEvent>();
        if (!update) return;
        // Unlike the main-meter handler, this one does not ask whether load management is enabled,
        // so a charger's state change reaches the manager in either case.
        if (auto r = manager->ChargingChanged(update->DeviceID); !r)
          base::log::Failure(kServiceName, "failed to withdraw the balancing action of a charger",
                             r.error());
      },
      10,
      {event::WaitForDomain(devicemanager::kEventDomain),
       event::WaitForClass(devicemanager::kStateUpdateClass)});
}

event::Handler NewDeviceRefreshEventHandler(std::shared_ptr<Reporter> reporter) {
  return event::NewHandler(
      fmt::format("{}_device_refresh_handler", kServiceName),
      [reporter = std::move(reporter)](const event::Event&) { reportEligibleDevices(*reporter); },
      10, {devicemanager::WaitForDevicesRefresh()});
}

// The tasks differ in what must hold before they run: the guard needs an enabled manager and a
// ready device store, the watcher only the ready store, and the reporter neither. The braced list
// is evaluated from left to right, so the guard task copies deviceStore before the watcher task,
// last in the list, moves it away. Reordering the tasks must keep that move last.
std::vector<brackenfold::task::Task> Task(const std::shared_ptr<ConfigService>& cfg,
                                          std::shared_ptr<Manager> manager,
                                          std::shared_ptr<loadwarden::Manager> loadwardenManager,
                                          std::shared_ptr<Reporter> reporter,
                                          std::shared_ptr<Watcher> watcher,
                                          std::shared_ptr<devicemanager::Store> deviceStore) {
  namespace task = brackenfold::task;
  // Both intervals are read once, while the task list is built. A later set command changes the
  // stored setting but not the value already handed to the task.
  auto guardInterval =
      task::IntervalSetting(kServiceName, "guard_interval", cfg->GetBalanceGuardGuardInterval(),
                            settings::kGuardInterval.Fallback);
  auto reporterInterval = task::IntervalSetting(kServiceName, "reporter_interval",
                                                cfg->GetBalanceGuardReporterInterval(),
                                                settings::kReporterInterval.Fallback);
  // A callable and not a stored flag, so the answer is the manager's state when the voter is
  // asked, not when the tasks were made.
  task::Voter enabled = [loadwardenManager = std::move(loadwardenManager)] {
    return loadwardenManager->IsEnabled();
  };
  return {
      task::New([manager = std::move(manager)] { guard(*manager, false); }, guardInterval,
                std::move(enabled), devicemanager::StoreIsReady(deviceStore)),
      task::New([reporter = std::move(reporter)] { reportEligibleDevices(*reporter); },
                reporterInterval),
      task::New(
          [watcher = std::move(watcher)] {
            if (auto r = watcher->Watch(); !r)
              base::log::Failure(kServiceName, "failed to watch devices", r.error());
          },
          kWatchInterval, devicemanager::StoreIsReady(std::move(deviceStore))),
  };
}

}  // namespace loadwarden::balanceguard

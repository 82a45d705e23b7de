#pragma once
// The price guard's face to the outside: the message routes of the service "price_guard" (the
// eligible devices, the optimisation schedule of a category, the settings report and the
// settings), the five event handlers that connect the reporter, the notifier and the manager to
// the event bus, and the two periodic tasks.
//
//   auto routes = priceguard::Route(cfg, manager, bus, validator);     // 11 routes, in order
//   handlers: NewDeviceRefreshEventHandler(reporter), NewScalingOperationEventHandler(notifier),
//             NewSessionLifecycleEventHandler(manager),
//             NewConfigurationChangeHandler(manager, [lw] { return lw->IsEnabled(); }),
//             NewNotificationEventHandler(notifier)
//   tasks:    Task(cfg, manager, reporter, [lw] { return lw->IsEnabled(); }, store)
//
// Routes, handlers and tasks keep only what they were built with; they run on the router's
// workers, the handlers' threads and the tasks' threads at once, and what they call guards
// itself. Every handler and task logs its failure and goes on.
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "brackenfold/event/listener.h"
#include "brackenfold/event/manager.h"
#include "brackenfold/router/routing.h"
#include "brackenfold/task/task.h"
#include "internal/devicemanager/collections.h"
#include "internal/devicemanager/store.h"
#include "internal/priceguard/config_service.h"
#include "internal/priceguard/manager.h"
#include "internal/priceguard/notifier.h"
#include "internal/priceguard/reporter.h"
#include "internal/priceguard/validator.h"

namespace loadwarden::priceguard {

// "config: device with id <id> is not eligible for price guard" for the first id of `ids` that is
// no eligible device's controller id; an empty list passes.
base::Result<void> validateControlledDevices(const devicemanager::Controllers& eligible,
                                             const std::vector<std::int64_t>& ids);
// "config: category must be one of water_heating, car_charging, got <category> instead".
base::Result<void> validateCategory(const std::string& category);

// The 11 routes: the eligible devices, the optimisation schedule, the settings report, get and
// set of "controlled_devices" (announced on `eventManager`), of "demarcation_percentile" (1 to
// 99) and of "reporter_interval", then set and get of "charging_schedule" (kept as
// "charging_schedules", checked by `validator`, announced).
std::vector<brackenfold::router::Routing> Route(
    std::shared_ptr<ConfigService> cfg, std::shared_ptr<Manager> manager,
    std::shared_ptr<brackenfold::event::Manager> eventManager,
    std::shared_ptr<ChargingSchedulesValidator> validator);

// "price_guard_device_refresh_handler": an eligible-devices report on every "devices_refresh".
brackenfold::event::Handler NewDeviceRefreshEventHandler(std::shared_ptr<Reporter> reporter);
// "price_guard_scaling_operation_handler": the postponed-charging notification for every
// successful "scaling_down" of tier "optimization" by "price_guard".
brackenfold::event::Handler NewScalingOperationEventHandler(std::shared_ptr<Notifier> notifier);
// "price_guard_session_lifecycle_handler": a finished session ends the charger's running user
// overrides.
brackenfold::event::Handler NewSessionLifecycleEventHandler(std::shared_ptr<Manager> manager);
// "price_guard_configuration_change_handler": a change of "controlled_devices" of "price_guard",
// while `enabled` (the loadwarden manager's IsEnabled) agrees, expires the orphaned overrides and
// then applies the schedule, even when the expiry failed.
brackenfold::event::Handler NewConfigurationChangeHandler(std::shared_ptr<Manager> manager,
                                                          brackenfold::task::Voter enabled);
// "price_guard_notification_handler": the session notifications of every lifecycle change.
brackenfold::event::Handler NewNotificationEventHandler(std::shared_ptr<Notifier> notifier);

// The reporting task: the reporter's ReportEligibleDevices at start and then every
// "reporter_interval" (read now; a negative one gives way to 30 s with a warning), without
// voters; a failure is logged.
brackenfold::task::Task TaskReporting(const ConfigService& cfg, std::shared_ptr<Reporter> reporter);

// The price guard's two tasks in order: the guard task (TaskGuard) and the reporting task.
std::vector<brackenfold::task::Task> Task(std::shared_ptr<ConfigService> cfg,
                                          std::shared_ptr<Manager> manager,
                                          std::shared_ptr<Reporter> reporter,
                                          brackenfold::task::Voter enabled,
                                          std::shared_ptr<devicemanager::Store> deviceStore);

}  // namespace loadwarden::priceguard
